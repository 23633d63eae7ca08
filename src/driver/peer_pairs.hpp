// SPDX-License-Identifier: BSD-2-Clause
// The pairs of a listener serving many peers at once: each pair's record and what becomes of
// it, from its accept to its summary. A relay's pair connects onward without waiting, then
// runs the two lanes of a relay; a file server's pair sends each file operand in turn, then
// its end. driver/many_peers.cpp holds the loop that gives them their turns.
#pragma once

#include "endpoints/onward.hpp"
#include "platform/readiness.hpp"
#include "state/alloc.hpp"
#include "transfer/transfer_loop.hpp"
#include "transfer/wait.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <span>
#include <sys/time.h>
#include <vector>

using pair_clock = std::chrono::steady_clock;
constexpr pair_clock::time_point never_due = pair_clock::time_point::max();

enum class pair_stage : std::uint8_t {
    connecting,  // the onward connect is under way (or waits to be tried again)
    moving,      // its transfer runs
};

// One peer and what it is served: a relay's onward connection, or the file operands in turn.
struct peer_pair {
    int number = 0;  // counted from 1 in accept order
    char prefix[16]{};
    char near_label[24]{};
    char far_label[24]{};
    pair_stage stage = pair_stage::connecting;
    int peer_fd = -1;
    int onward_fd = -1;
    int file_fd = -1;
    std::size_t next_operand = 0;  // the file server's next operand
    const char* file_name = nullptr;
    std::array<lane, 2> lanes{};
    std::size_t lane_count = 0;
    std::array<std::size_t, 2> whole_move{};  // each lane's move while no other pair is open
    transfer_run run{};
    bool turn_taken = false;  // the transfer had a turn, and its wait's request stands
    bool busy = false;        // its last turn moved: it goes on without a wait
    bool queued = false;      // in the list of pairs to serve this turn
    std::uint64_t served_in_turn = 0;
    int ready_count = 0;  // its descriptors that the last wait found ready
    pair_clock::time_point wake_at = never_due;
    chunk_buffer near_buffer;
    chunk_buffer far_buffer;
    std::int64_t byte_count = 0;
    int status = 0;
    timeval start{};
};

// A pair's next look (an acknowledgement, a retried connect, its idle period's end), in the
// loop's heap. An entry that the pair has since moved or that outlived the pair is skipped.
struct timer_entry {
    pair_clock::time_point when;
    std::size_t slot;
    int number;  // the pair that asked: a slot is used again by later pairs
    bool operator>(const timer_entry& other) const {
        return when > other.when;
    }
};

// The loop and every descriptor in play: the listening socket (run_state.listen_fd), the pairs
// by slot, the pairs to serve in the next turn and the heap of their timers.
struct peers_loop {
    readiness_set* set = nullptr;
    sigset_t outside{};  // the signal mask that the wait lets Ctrl-C in by
    std::span<char*> operands;
    onward_target onward;
    bool relay = false;
    int most_pairs = 1;
    int open_pairs = 0;
    int last_number = 0;
    int status = 0;
    idle_limit limit;
    std::vector<std::unique_ptr<peer_pair>> slots;
    std::vector<std::size_t> free_slots;
    std::vector<std::size_t> to_serve;
    std::vector<std::size_t> serving;  // this turn's, while `to_serve` gathers the next one's
    std::uint64_t turn = 0;
    std::priority_queue<timer_entry, std::vector<timer_entry>, std::greater<>> timers;
    bool listener_watched = false;
    bool listener_ready = false;
    pair_clock::time_point accept_paused_until{};  // no descriptor or memory for a peer
    std::vector<readiness_event> found;
    // What a lane holds between chunks: buffers are lent only while a chunk is in them.
    std::span<unsigned char> parked_buffer;
};

// The token that the loop's wait gives back for a pair's descriptor, and the listener's.
constexpr std::uint64_t listener_token = 0;
[[nodiscard]] std::uint64_t token_of(std::size_t slot, int fd);
[[nodiscard]] std::size_t slot_of_token(std::uint64_t token);
[[nodiscard]] int descriptor_of_token(std::uint64_t token);

// Puts the pair among those served in the loop's next turn, once.
void queue_to_serve(peers_loop& loop, std::size_t slot);

// What the loop's wait found of one of the pair's descriptors goes where the pair's own wait
// would have put it.
void note_found(peer_pair& pair, int fd, short revents);

// A peer just accepted, numbered `number`: its relay connects onward, or its files start.
void start_pair(peers_loop& loop, int peer_fd, int number);

// The pair's turn: its transfer moves, or its onward connect goes on.
void serve_pair_turn(peers_loop& loop, std::size_t slot);

// Ctrl-C: every pair ends now, each with its summary.
void end_every_pair(peers_loop& loop);
