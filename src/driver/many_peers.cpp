// SPDX-License-Identifier: BSD-2-Clause
#include "driver/many_peers.hpp"

#include "driver/peer_pairs.hpp"
#include "driver/run_report.hpp"
#include "state/handled_signals.hpp"
#include "state/run_state.hpp"
#include "transfer/buffer_pool.hpp"
#include "transfer/chunk_accounting.hpp"
#include "transfer/kernel_path.hpp"
#include "transfer/move_size.hpp"
#include "transfer/relay.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr steady::time_point never = never_due;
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

// A peer that gave up before its accept, or whose connection failed on the way in, is
// skipped; one the system has no room for (descriptors, buffers or memory) waits in the
// backlog while accepting pauses.
enum class accept_outcome : std::uint8_t { accepted, none_waiting, skipped, no_room };

accept_outcome accept_one(peers_loop& loop) {
    descriptor_field accepted = -1;
    // the connection line of a peer that is accepted is its pair's
    std::snprintf(run_state.pair_prefix, sizeof run_state.pair_prefix, "#%d ",
                  loop.last_number + 1);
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
    start_pair(loop, accepted, ++loop.last_number);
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
        const std::size_t slot = slot_of_token(event.token);
        const int fd = descriptor_of_token(event.token);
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

// Every pair that a descriptor or a timer woke, and every one that moved in its last turn,
// has a turn: the woken ones first, so that a pair that waited for a byte never waits behind
// more than one turn of those that keep moving, which come after, each for one chunk a lane.
void serve_queued(peers_loop& loop) {
    loop.serving.swap(loop.to_serve);
    ++loop.turn;
    for (const bool busy_ones : {false, true}) {
        for (const std::size_t slot : loop.serving) {
            peer_pair* pair = loop.slots[slot].get();
            if (pair != nullptr && pair->busy == busy_ones && pair->served_in_turn != loop.turn) {
                pair->served_in_turn = loop.turn;
                serve_pair_turn(loop, slot);
            }
        }
    }
    loop.serving.clear();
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
    loop.parked_buffer =
        open_buffer_pool(loop.relay ? relay_buffer_size() : transfer_buffer_size(false));
    const int echo_log_flags = echo_log_without_blocking();
    run_state.interrupt_sets_flag_only = 1;
    loop.outside = hold_interrupts_back();
    const int status = run_loop(loop);
    restore_signal_mask(loop.outside);
    run_state.interrupt_sets_flag_only = 0;
    restore_echo_log(echo_log_flags);
    lend_pipes_while_in_use(false);
    close_buffer_pool();
    release_sigpipe();
    close_readiness_set(loop.set);
    return status;
}
