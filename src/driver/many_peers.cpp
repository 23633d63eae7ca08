// SPDX-License-Identifier: BSD-2-Clause
#include "driver/many_peers.hpp"

#include "driver/end_policy.hpp"
#include "driver/run_report.hpp"
#include "endpoints/close_connection.hpp"
#include "endpoints/onward.hpp"
#include "platform/readiness.hpp"
#include "state/alloc.hpp"
#include "state/handled_signals.hpp"
#include "state/run_state.hpp"
#include "transfer/chunk_accounting.hpp"
#include "transfer/kernel_path.hpp"
#include "transfer/move_size.hpp"
#include "transfer/relay.hpp"
#include "transfer/transfer_loop.hpp"
#include "transfer/wait.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <queue>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr steady::time_point never = steady::time_point::max();
// A full UNIX-domain backlog refuses a connect without waiting: it is tried again this soon.
constexpr milliseconds connect_retry{10};
// Accepting pauses this long at most when the system has no descriptor or memory for a peer:
// until then, a pair that ends frees what the next peer needs.
constexpr milliseconds accept_pause{1000};
// Peers accepted in one turn at most, so that a stream of new peers can't hold up the pairs.
constexpr int accepts_per_turn = 64;
// Descriptors the run keeps for itself besides its pairs: the standard three, the listening
// socket, the wait's own, the echo log, and a few spare splice pipes. A chunk that finds no
// descriptor for a pipe goes by read and write.
constexpr int descriptors_of_the_run = 16;
// A relay pair: its two connections. A splice pipe is lent to a lane only while bytes are in
// it; one that finds no descriptor for it moves its chunk by read and write.
constexpr int relay_descriptors = 2;
// A file server's pair: its connection and the file it sends.
constexpr int file_server_descriptors = 2;
constexpr std::uint64_t listener_token = 0;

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
    transfer_run run{};
    bool turn_taken = false;  // the transfer had a turn, and its wait's request stands
    bool busy = false;        // its last turn moved: it goes on without a wait
    bool queued = false;      // in the list of pairs to serve this turn
    int ready_count = 0;      // its descriptors that the last wait found ready
    steady::time_point wake_at = never;
    chunk_buffer near_buffer;
    chunk_buffer far_buffer;
    std::int64_t byte_count = 0;
    int status = 0;
    timeval start{};
};

struct timer_entry {
    steady::time_point when;
    std::size_t slot;
    int number;  // the pair that asked: a slot is used again by later pairs
    bool operator>(const timer_entry& other) const {
        return when > other.when;
    }
};

struct peers_loop {
    readiness_set* set = nullptr;
    sigset_t outside{};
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
    std::priority_queue<timer_entry, std::vector<timer_entry>, std::greater<>> timers;
    bool listener_watched = false;
    bool listener_ready = false;
    steady::time_point accept_paused_until{};
    std::vector<readiness_event> found;
};

std::uint64_t token_of(std::size_t slot, int fd) {
    return (static_cast<std::uint64_t>(slot + 1) << 32) | static_cast<std::uint32_t>(fd);
}

// --- the lines about one pair -------------------------------------------------------------

// Lines about a pair carry its prefix; SIGPIPE, held back while the pairs move (a socket's
// reset raises it), is let in for them, so that a standard error without a reader still ends
// the run.
void begin_pair_lines(const peer_pair& pair) {
    std::memcpy(run_state.pair_prefix, pair.prefix, sizeof pair.prefix);
    release_sigpipe();
}

void end_pair_lines() {
    hold_back_sigpipe();
    run_state.pair_prefix[0] = '\0';
}

// The bytes counted while the pair's lanes move are the pair's own.
void count_for(peer_pair& pair) {
    run_state.byte_count = pair.byte_count;
}

void keep_count_of(peer_pair& pair) {
    pair.byte_count = run_state.byte_count;
}

// --- waits and timers ---------------------------------------------------------------------

void queue_to_serve(peers_loop& loop, std::size_t slot) {
    peer_pair& pair = *loop.slots[slot];
    if (!pair.queued) {
        pair.queued = true;
        loop.to_serve.push_back(slot);
    }
}

void wake_at(peers_loop& loop, std::size_t slot, steady::time_point when) {
    peer_pair& pair = *loop.slots[slot];
    pair.wake_at = when;
    if (when != never) {
        loop.timers.push({when, slot, pair.number});
    }
}

void forget_pair_descriptors(peers_loop& loop, const peer_pair& pair) {
    for (const int fd : {pair.peer_fd, pair.onward_fd, pair.file_fd}) {
        if (fd >= 0) {
            forget_descriptor(*loop.set, fd);
        }
    }
}

// Asks the loop's wait for what the pair's transfer asked its own wait for.
void watch_what_the_pair_asked(peers_loop& loop, std::size_t slot) {
    peer_pair& pair = *loop.slots[slot];
    for (const int fd : {pair.peer_fd, pair.onward_fd, pair.file_fd}) {
        if (fd < 0) {
            continue;
        }
        bool asked = false;
        short events = 0;
        for (const pollfd& each : pair.run.asked) {
            if (each.fd == fd) {
                asked = true;
                events = static_cast<short>(events | each.events);
            }
        }
        if (!asked) {
            forget_descriptor(*loop.set, fd);
        } else if (!watch_descriptor(*loop.set, fd, events, token_of(slot, fd))) {
            // a descriptor the wait refuses is looked at every turn instead
            pair.busy = true;
        }
    }
}

// What the loop's wait found of one of the pair's descriptors goes where its own wait would
// have put it.
void note_found(peer_pair& pair, int fd, short revents) {
    for (pollfd& each : pair.run.asked) {
        if (each.fd == fd) {
            each.revents =
                static_cast<short>(revents & (each.events | POLLERR | POLLHUP | POLLNVAL));
            if (each.revents != 0) {
                ++pair.ready_count;
            }
        }
    }
}

// --- the end of a pair --------------------------------------------------------------------

void close_pair_connections(peer_pair& pair, bool cut) {
    for (int* fd : {&pair.peer_fd, &pair.onward_fd}) {
        if (*fd >= 0) {
            if (cut) {
                close_with_reset(*fd);
            } else {
                close_plainly(*fd);
            }
            *fd = -1;
        }
    }
}

void close_pair_file(peer_pair& pair) {
    if (pair.file_fd >= 0) {
        if (close(pair.file_fd) != 0) {
            report_file_close_failure(pair.file_name, errno);
        }
        pair.file_fd = -1;
    }
}

void close_pair_lanes(peer_pair& pair) {
    for (std::size_t i = 0; i < pair.lane_count; ++i) {
        close_mover(pair.lanes[i].mover);
    }
    pair.lane_count = 0;
}

void free_slot(peers_loop& loop, std::size_t slot) {
    loop.slots[slot].reset();
    loop.free_slots.push_back(slot);
    --loop.open_pairs;
    loop.accept_paused_until = {};  // a pair's descriptors are free for the next peer
}

// The pair's transfer ended: judged, its connections closed (with a reset where bytes were
// lost), and its summary printed, as a cycle of a single peer ends.
void end_pair(peers_loop& loop, std::size_t slot, const transfer_end& end, const char* label) {
    peer_pair& pair = *loop.slots[slot];
    forget_pair_descriptors(loop, pair);
    begin_pair_lines(pair);
    count_for(pair);
    const bool interrupted = end.kind == transfer_end::interrupted;
    const end_verdict verdict = judge_end(end, {label, loop.relay && !interrupted});
    close_pair_lanes(pair);
    close_pair_file(pair);
    if (verdict.cut) {
        run_state.byte_count -= std::min<std::int64_t>(verdict.undelivered, run_state.byte_count);
    }
    close_pair_connections(pair, verdict.cut || interrupted);
    timeval now{};
    gettimeofday(&now, nullptr);
    print_summary(pair.start, now);
    end_pair_lines();
    loop.status |= verdict.status | pair.status;  // an unopened file fails the run too
    free_slot(loop, slot);
}

// --- the transfers --------------------------------------------------------------------------

void start_pair_transfer(peer_pair& pair, std::size_t lanes, const idle_limit& limit) {
    pair.lane_count = lanes;
    pair.run = transfer_run{};
    start_transfer(pair.run, std::span<lane>(pair.lanes.data(), lanes), limit);
    pair.turn_taken = false;
    pair.busy = true;
}

bool open_next_file(peers_loop& loop, peer_pair& pair);

// A file server's pair, between its files: the next operand that opens, or once every one
// went, the end of data and the wait for the peer to take it.
void start_next_file_or_finish(peers_loop& loop, peer_pair& pair) {
    while (pair.next_operand < loop.operands.size()) {
        if (open_next_file(loop, pair)) {
            return;
        }
    }
    pair.file_name = nullptr;
    pair.lanes[0] =
        closing_lane(pair.peer_fd, {.ends_transfer = false, .passed_on = true, .lingers = true});
    start_pair_transfer(pair, 1, loop.limit);
}

bool open_next_file(peers_loop& loop, peer_pair& pair) {
    const char* name = loop.operands[pair.next_operand++];
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        begin_pair_lines(pair);
        pair.status |= judge_unopened_file(name, error).status;
        end_pair_lines();
        return false;
    }
    pair.file_fd = fd;
    pair.file_name = name;
    const std::size_t size = transfer_buffer_size(false);
    if (!pair.near_buffer) {
        pair.near_buffer = alloc_chunk_buffer(size);
    }
    pair.lanes[0] = open_lane({fd, false}, {pair.peer_fd, true}, {pair.near_buffer.get(), size},
                              chunks_must_be_seen(false), nullptr, false, false);
    start_pair_transfer(pair, 1, loop.limit);
    return true;
}

// A file went whole: said so, and the next one starts.
void file_sent(peers_loop& loop, std::size_t slot) {
    peer_pair& pair = *loop.slots[slot];
    forget_descriptor(*loop.set, pair.file_fd);
    close_pair_lanes(pair);
    begin_pair_lines(pair);
    announce_file_sent(pair.file_name);
    close_pair_file(pair);
    end_pair_lines();
    start_next_file_or_finish(loop, pair);
    queue_to_serve(loop, slot);
}

// The transfer of a pair came to an end.
void transfer_ended(peers_loop& loop, std::size_t slot, const transfer_end& end) {
    peer_pair& pair = *loop.slots[slot];
    if (!loop.relay && pair.file_name != nullptr && end.kind == transfer_end::completed) {
        file_sent(loop, slot);
        return;
    }
    end_pair(loop, slot, end, pair.file_name != nullptr ? pair.file_name : "read");
}

// One turn of a pair's transfer: what the loop's wait found goes in, then its lanes move.
// A pair whose lanes keep moving comes back next turn, after every other pair's turn.
void serve_pair(peers_loop& loop, std::size_t slot) {
    peer_pair& pair = *loop.slots[slot];
    count_for(pair);
    if (pair.turn_taken) {
        std::optional<transfer_end> end = note_wait(pair.run, pair.ready_count, pair.busy);
        pair.ready_count = 0;
        if (end) {
            keep_count_of(pair);
            transfer_ended(loop, slot, *end);
            return;
        }
    }
    const lanes_turn turn = take_lanes_turn(pair.run);
    keep_count_of(pair);
    pair.turn_taken = true;
    if (turn.end) {
        transfer_ended(loop, slot, *turn.end);
        return;
    }
    pair.busy = turn.busy;
    watch_what_the_pair_asked(loop, slot);
    if (pair.busy) {
        queue_to_serve(loop, slot);
    } else {
        const steady::time_point look = next_look(pair.run);
        if (look != pair.wake_at) {
            wake_at(loop, slot, look);
        }
    }
}

// --- onward connections ---------------------------------------------------------------------

void begin_relay_transfer(peers_loop& loop, std::size_t slot) {
    peer_pair& pair = *loop.slots[slot];
    forget_descriptor(*loop.set, pair.onward_fd);
    begin_pair_lines(pair);
    onward_connected(loop.onward, pair.onward_fd);
    end_pair_lines();
    prepare_connection(pair.peer_fd);
    prepare_connection(pair.onward_fd);
    const std::size_t size = relay_buffer_size();
    pair.near_buffer = alloc_chunk_buffer(size);
    pair.far_buffer = alloc_chunk_buffer(size);
    open_connection_relay(pair.lanes, pair.peer_fd, pair.onward_fd,
                          {{pair.near_buffer.get(), size}, {pair.far_buffer.get(), size}},
                          pair.near_label, pair.far_label);
    pair.stage = pair_stage::moving;
    gettimeofday(&pair.start, nullptr);
    start_pair_transfer(pair, 2, loop.limit);
    queue_to_serve(loop, slot);
}

// A relay that can't reach its server cuts the peer it accepted: a client receiving through
// it must not take an empty stream for a complete one. The other pairs go on.
void onward_connect_failed(peers_loop& loop, std::size_t slot, int error) {
    peer_pair& pair = *loop.slots[slot];
    forget_pair_descriptors(loop, pair);
    begin_pair_lines(pair);
    loop.status |= judge_onward_connect_failure(error);
    end_pair_lines();
    close_pair_connections(pair, true);
    free_slot(loop, slot);
}

void try_onward_connect(peers_loop& loop, std::size_t slot) {
    peer_pair& pair = *loop.slots[slot];
    const int started = start_onward_connect(loop.onward, pair.onward_fd);
    if (started == 0) {
        begin_relay_transfer(loop, slot);
    } else if (started == EINPROGRESS) {
        if (!watch_descriptor(*loop.set, pair.onward_fd, POLLOUT, token_of(slot, pair.onward_fd))) {
            onward_connect_failed(loop, slot, errno);
        }
    } else if (started == EAGAIN && !loop.onward.tcp) {
        wake_at(loop, slot, steady::now() + connect_retry);  // the server's backlog is full
    } else {
        onward_connect_failed(loop, slot, started);
    }
}

void onward_connect_done(peers_loop& loop, std::size_t slot) {
    const int error = onward_connect_error(loop.slots[slot]->onward_fd);
    if (error != 0) {
        onward_connect_failed(loop, slot, error);
    } else {
        begin_relay_transfer(loop, slot);
    }
}

// --- accepting ----------------------------------------------------------------------------

std::size_t take_slot(peers_loop& loop) {
    if (!loop.free_slots.empty()) {
        const std::size_t slot = loop.free_slots.back();
        loop.free_slots.pop_back();
        return slot;
    }
    loop.slots.emplace_back();
    return loop.slots.size() - 1;
}

void name_pair(peer_pair& pair, int number) {
    pair.number = number;
    std::snprintf(pair.prefix, sizeof pair.prefix, "#%d ", number);
    std::snprintf(pair.near_label, sizeof pair.near_label, "L#%d: ", number);
    std::snprintf(pair.far_label, sizeof pair.far_label, "H#%d: ", number);
}

void start_pair(peers_loop& loop, std::unique_ptr<peer_pair> pair) {
    const std::size_t slot = take_slot(loop);
    loop.slots[slot] = std::move(pair);
    ++loop.open_pairs;
    peer_pair& started = *loop.slots[slot];
    if (loop.relay) {
        try_onward_connect(loop, slot);
        return;
    }
    prepare_connection(started.peer_fd);
    started.stage = pair_stage::moving;
    gettimeofday(&started.start, nullptr);
    start_next_file_or_finish(loop, started);
    queue_to_serve(loop, slot);
}

// A peer that gave up before its accept, or whose connection failed on the way in, is
// skipped; one the system has no room for (descriptors, buffers or memory) waits in the
// backlog while accepting pauses.
enum class accept_outcome : std::uint8_t { accepted, none_waiting, skipped, no_room };

accept_outcome accept_one(peers_loop& loop) {
    auto pair = std::make_unique<peer_pair>();
    name_pair(*pair, loop.last_number + 1);
    descriptor_field accepted = -1;
    std::memcpy(run_state.pair_prefix, pair->prefix, sizeof pair->prefix);
    const int result = run_state.accept_fn(&accepted, run_state.listen_fd);
    const int error = errno;
    run_state.pair_prefix[0] = '\0';
    if (result != 0) {
        switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR: return accept_outcome::none_waiting;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return accept_outcome::no_room;
        default: return accept_outcome::skipped;
        }
    }
    ++loop.last_number;
    pair->peer_fd = accepted;
    start_pair(loop, std::move(pair));
    return accept_outcome::accepted;
}

void accept_peers(peers_loop& loop) {
    loop.listener_ready = false;
    for (int accepted = 0; accepted < accepts_per_turn && loop.open_pairs < loop.most_pairs;) {
        switch (accept_one(loop)) {
        case accept_outcome::accepted: ++accepted; break;
        case accept_outcome::skipped: break;
        case accept_outcome::none_waiting: return;
        case accept_outcome::no_room:
            loop.accept_paused_until = steady::now() + accept_pause;
            return;
        }
    }
}

bool accepting(const peers_loop& loop) {
    return loop.open_pairs < loop.most_pairs && steady::now() >= loop.accept_paused_until;
}

// The listening socket is watched only while a peer may be accepted: at the limit the next
// peer waits in the backlog, and a paused accept doesn't wake the loop again and again.
void watch_listener(peers_loop& loop) {
    const bool wanted = accepting(loop);
    if (wanted == loop.listener_watched) {
        return;
    }
    if (wanted) {
        loop.listener_watched =
            watch_descriptor(*loop.set, run_state.listen_fd, POLLIN, listener_token);
    } else {
        forget_descriptor(*loop.set, run_state.listen_fd);
        loop.listener_watched = false;
    }
}

// --- the loop -------------------------------------------------------------------------------

int milliseconds_until(steady::time_point when) {
    if (when == never) {
        return -1;
    }
    const auto left = std::chrono::ceil<milliseconds>(when - steady::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

int wait_timeout(const peers_loop& loop) {
    if (!loop.to_serve.empty() || loop.listener_ready) {
        return 0;
    }
    steady::time_point until = loop.timers.empty() ? never : loop.timers.top().when;
    if (loop.open_pairs < loop.most_pairs && loop.accept_paused_until > steady::now()) {
        until = std::min(until, loop.accept_paused_until);
    }
    return milliseconds_until(until);
}

bool pair_alive(const peers_loop& loop, std::size_t slot, int number) {
    return slot < loop.slots.size() && loop.slots[slot] && loop.slots[slot]->number == number;
}

void note_events(peers_loop& loop, int count) {
    for (int i = 0; i < count; ++i) {
        const readiness_event& event = loop.found[static_cast<std::size_t>(i)];
        if (event.token == listener_token) {
            loop.listener_ready = true;
            continue;
        }
        const std::size_t slot = (event.token >> 32) - 1;
        const int fd = static_cast<int>(event.token & 0xffffffffU);
        if (slot >= loop.slots.size() || !loop.slots[slot]) {
            continue;
        }
        peer_pair& pair = *loop.slots[slot];
        if (pair.stage == pair_stage::moving) {
            note_found(pair, fd, event.revents);
        }
        queue_to_serve(loop, slot);
    }
}

void note_timers(peers_loop& loop) {
    const steady::time_point now = steady::now();
    while (!loop.timers.empty() && loop.timers.top().when <= now) {
        const timer_entry due = loop.timers.top();
        loop.timers.pop();
        if (pair_alive(loop, due.slot, due.number) && loop.slots[due.slot]->wake_at == due.when) {
            loop.slots[due.slot]->wake_at = never;
            queue_to_serve(loop, due.slot);
        }
    }
}

void serve_queued(peers_loop& loop) {
    std::vector<std::size_t> serving;
    serving.swap(loop.to_serve);
    for (const std::size_t slot : serving) {
        if (!loop.slots[slot]) {
            continue;
        }
        peer_pair& pair = *loop.slots[slot];
        pair.queued = false;
        if (pair.stage == pair_stage::moving) {
            serve_pair(loop, slot);
        } else if (pair.onward_fd >= 0) {
            onward_connect_done(loop, slot);
        } else {
            try_onward_connect(loop, slot);
        }
    }
}

// Ctrl-C: every pair ends now, each with its summary.
void end_every_pair(peers_loop& loop) {
    for (std::size_t slot = 0; slot < loop.slots.size(); ++slot) {
        if (!loop.slots[slot]) {
            continue;
        }
        peer_pair& pair = *loop.slots[slot];
        if (pair.stage == pair_stage::moving) {
            count_for(pair);
            const transfer_end end = end_transfer(pair.run, {transfer_end::interrupted});
            keep_count_of(pair);
            end_pair(loop, slot, end, "read");
        } else {
            forget_pair_descriptors(loop, pair);
            close_pair_connections(pair, true);
            free_slot(loop, slot);
        }
    }
}

// An echo log whose reader went away ends the run by SIGPIPE, as a standard error without a
// reader does, and as a run of one peer ends at its next record: every pair ends with it.
void end_by_sigpipe_if_the_log_reader_went() {
    if (echo_log_reader_gone()) {
        release_sigpipe();
        std::raise(SIGPIPE);
    }
}

int run_loop(peers_loop& loop) {
    while (interrupt_seen == 0) {
        watch_listener(loop);
        const int count = wait_for_readiness(*loop.set, loop.found, wait_timeout(loop),
                                             loop.outside, interrupt_seen);
        if (interrupt_seen != 0) {
            break;
        }
        if (count < 0 && errno != EINTR) {
            std::perror("select");
            loop.status = 1;
            break;
        }
        note_events(loop, std::max(count, 0));
        note_timers(loop);
        serve_queued(loop);
        end_by_sigpipe_if_the_log_reader_went();
        if (loop.listener_ready && accepting(loop)) {
            accept_peers(loop);
        }
    }
    end_every_pair(loop);
    return loop.status;
}

bool set_up_loop(peers_loop& loop, std::span<char*> operands) {
    loop.operands = operands;
    loop.relay = has_flag(FLAG_HOST);
    if (loop.relay && !look_up_onward(loop.onward)) {
        return false;
    }
    if (loop.relay ? !idle_limit_of_transfer(loop.limit)
                   : !idle_limit_from(run_state.timeout, loop.limit)) {
        std::perror("select");
        return false;
    }
    const int per_pair = loop.relay ? relay_descriptors : file_server_descriptors;
    loop.most_pairs = pairs_that_fit(run_state.max_conns, per_pair);
    loop.found.resize(1024);
    loop.set = open_readiness_set();
    if (loop.set == nullptr) {
        std::perror("select");
        return false;
    }
    if (run_state.listen_fn(&run_state.listen_fd, nullptr, run_state.listen_port) != 0) {
        end_run_with("error creating server socket\n");
    }
    const int flags = fcntl(run_state.listen_fd, F_GETFL);
    fcntl(run_state.listen_fd, F_SETFL, flags | O_NONBLOCK);
    return true;
}

}  // namespace

int pairs_that_fit(int wanted, int per_pair) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return wanted;
    }
    const rlim_t needed =
        static_cast<rlim_t>(wanted) * static_cast<rlim_t>(per_pair) + descriptors_of_the_run;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        const rlim_t raised =
            limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        rlimit wider = limit;
        wider.rlim_cur = raised;
        if (setrlimit(RLIMIT_NOFILE, &wider) == 0) {
            limit.rlim_cur = raised;
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) {
        return wanted;
    }
    const long usable = static_cast<long>(limit.rlim_cur) - descriptors_of_the_run;
    const int fit = static_cast<int>(std::max(1L, usable / per_pair));
    std::fprintf(stderr,
                 "the descriptor limit of %ld leaves room for %d peers at once, not %d: "
                 "serving %d\n",
                 static_cast<long>(limit.rlim_cur), fit, wanted, fit);
    return fit;
}

int serve_many_peers(std::span<char*> operands) {
    peers_loop loop;
    if (!set_up_loop(loop, operands)) {
        return 1;
    }
    hold_back_sigpipe();
    lend_pipes_while_in_use(true);
    const int echo_log_flags = echo_log_without_blocking();
    run_state.interrupt_sets_flag_only = 1;
    loop.outside = hold_interrupts_back();
    const int status = run_loop(loop);
    restore_signal_mask(loop.outside);
    run_state.interrupt_sets_flag_only = 0;
    restore_echo_log(echo_log_flags);
    lend_pipes_while_in_use(false);
    release_sigpipe();
    close_readiness_set(loop.set);
    return status;
}
