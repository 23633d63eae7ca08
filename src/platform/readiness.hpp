// SPDX-License-Identifier: BSD-2-Clause
// The one wait of a listener that serves many peers at once: every descriptor in play, each
// watched for what its pair waits for. Linux waits with epoll (readiness_epoll.cpp), whose
// cost grows with the descriptors found ready, not with those watched; every other system
// with poll (readiness_poll.cpp). CMakeLists.txt chooses.
#pragma once

#include <csignal>
#include <cstdint>
#include <span>

// A descriptor that has something to tell: the token it was watched with, and poll's bits
// (POLLIN, POLLOUT, POLLERR, POLLHUP).
struct readiness_event {
    std::uint64_t token;
    short revents;
};

struct readiness_set;

// Null, with errno, when the system refuses.
[[nodiscard]] readiness_set* open_readiness_set();
void close_readiness_set(readiness_set* set);

// Watches `fd` for `events` (POLLIN, POLLOUT, or 0 for its errors and hang-up alone) in place
// of what it was watched for. A regular file, which is always ready, is told ready at every
// wait. False, with errno, when the system refuses.
[[nodiscard]] bool watch_descriptor(readiness_set& set, int fd, short events, std::uint64_t token);

// Stops watching `fd`; done before it is closed.
void forget_descriptor(readiness_set& set, int fd);

// Waits up to `timeout_ms` (-1: for ever) for a watched descriptor, with the signal mask
// `waiting` for the wait alone, as poll_letting_interrupts_in does. Returns how many events
// went into `found` (at most its size), 0 when the time passed, or -1 with errno. A system
// without a wait that sets the mask looks at `stop` instead, as poll_letting_interrupts_in does.
[[nodiscard]] int wait_for_readiness(readiness_set& set, std::span<readiness_event> found,
                                     int timeout_ms, const sigset_t& waiting,
                                     const volatile std::sig_atomic_t& stop);
