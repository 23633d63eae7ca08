// SPDX-License-Identifier: BSD-2-Clause
#include "driver/peer_pairs.hpp"

#include "driver/end_policy.hpp"
#include "driver/run_report.hpp"
#include "endpoints/close_connection.hpp"
#include "state/run_state.hpp"
#include "transfer/chunk_accounting.hpp"
#include "transfer/kernel_path.hpp"
#include "transfer/move_size.hpp"
#include "transfer/relay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using steady = pair_clock;
using std::chrono::milliseconds;
constexpr steady::time_point never = never_due;
// A full UNIX-domain backlog refuses a connect without waiting: it is tried again this soon.
constexpr milliseconds connect_retry{10};

}  // namespace

std::uint64_t token_of(std::size_t slot, int fd) {
    return (static_cast<std::uint64_t>(slot + 1) << 32) | static_cast<std::uint32_t>(fd);
}

std::size_t slot_of_token(std::uint64_t token) {
    return static_cast<std::size_t>(token >> 32) - 1;
}

int descriptor_of_token(std::uint64_t token) {
    return static_cast<int>(token & 0xffffffffU);
}

void queue_to_serve(peers_loop& loop, std::size_t slot) {
    peer_pair& pair = *loop.slots[slot];
    if (!pair.queued) {
        pair.queued = true;
        loop.to_serve.push_back(slot);
    }
}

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

namespace {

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
            // A pair that keeps moving is served next turn anyway: what it was watched for may
            // wake it for nothing, but stays for when it waits again, with no call each turn.
            if (!pair.busy) {
                forget_descriptor(*loop.set, fd);
            }
        } else if (!watch_descriptor(*loop.set, fd, events, token_of(slot, fd))) {
            // a descriptor the wait refuses is looked at every turn instead
            pair.busy = true;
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
    for (std::size_t i = 0; i < lanes; ++i) {
        pair.whole_move[i] = pair.lanes[i].mover.buffered_move;
    }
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
    pair.lanes[0] = open_lane({fd, false}, {pair.peer_fd, true}, loop.parked_buffer,
                              chunks_must_be_seen(false), nullptr, false, false);
    pair.lanes[0].mover.lends_buffer = true;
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

// While other pairs are open, a relay lane's turn moves at most this much: a pair that streams
// flat out then holds another pair's single byte up for a few of its round trips at most
// (twice as long at 128 KiB). A pair alone moves whole chunks, at fewer calls a GiB.
constexpr std::size_t shared_turn_move = std::size_t{64} << 10;

void share_the_turn(peer_pair& pair, bool shared) {
    for (std::size_t i = 0; i < pair.lane_count; ++i) {
        chunk_mover& mover = pair.lanes[i].mover;
        mover.buffered_move =
            shared ? std::min(pair.whole_move[i], shared_turn_move) : pair.whole_move[i];
    }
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
    share_the_turn(pair, loop.open_pairs > 1);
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
    relay_buffers buffers{loop.parked_buffer, loop.parked_buffer, true};
    if (echo_log_in_use()) {
        // an echo record holds its chunk's bytes until the log takes them: buffers of its own
        const std::size_t size = relay_buffer_size();
        pair.near_buffer = alloc_chunk_buffer(size);
        pair.far_buffer = alloc_chunk_buffer(size);
        buffers = {{pair.near_buffer.get(), size}, {pair.far_buffer.get(), size}, false};
    }
    open_connection_relay(pair.lanes, pair.peer_fd, pair.onward_fd, buffers, pair.near_label,
                          pair.far_label);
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

}  // namespace

void start_pair(peers_loop& loop, int peer_fd, int number) {
    auto pair = std::make_unique<peer_pair>();
    name_pair(*pair, number);
    pair->peer_fd = peer_fd;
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

void serve_pair_turn(peers_loop& loop, std::size_t slot) {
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
