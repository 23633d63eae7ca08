// SPDX-License-Identifier: BSD-2-Clause
#include "platform/readiness.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

// Tables indexed by descriptor number, grown as higher numbers are watched. batch receives each
// epoll_pwait's events.
struct readiness_set {
    int epoll_fd = -1;
    // What each descriptor number is watched for, -1 when it isn't; and its token.
    std::vector<short> watched_for;
    std::vector<std::uint64_t> tokens;
    // Regular files, which epoll refuses: they are always ready.
    std::vector<int> always_ready;
    std::vector<epoll_event> batch;
};

namespace {

// Only POLLIN and POLLOUT need asking for: epoll reports EPOLLERR and EPOLLHUP whatever the mask,
// so events 0 still gives them.
std::uint32_t epoll_bits(short events) {
    std::uint32_t bits = 0;
    if ((events & POLLIN) != 0) {
        bits |= EPOLLIN;
    }
    if ((events & POLLOUT) != 0) {
        bits |= EPOLLOUT;
    }
    return bits;
}

short poll_bits(std::uint32_t events) {
    short bits = 0;
    bits |= (events & EPOLLIN) != 0 ? POLLIN : 0;
    bits |= (events & EPOLLOUT) != 0 ? POLLOUT : 0;
    bits |= (events & EPOLLERR) != 0 ? POLLERR : 0;
    bits |= (events & EPOLLHUP) != 0 ? POLLHUP : 0;
    return bits;
}

void make_room_for(readiness_set& set, int fd) {
    // Watching descriptor 10 in an empty set grows both tables to 11 entries, new ones marked
    // unwatched (-1) with token 0.
    const auto needed = static_cast<std::size_t>(fd) + 1;
    if (set.watched_for.size() < needed) {
        set.watched_for.resize(needed, -1);
        set.tokens.resize(needed, 0);
    }
}

bool is_always_ready(const readiness_set& set, int fd) {
    for (const int each : set.always_ready) {
        if (each == fd) {
            return true;
        }
    }
    return false;
}

}  // namespace

readiness_set* open_readiness_set() {
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    auto* set = new readiness_set;
    set->epoll_fd = fd;
    // At most 256 events come from epoll in one wait.
    set->batch.resize(256);
    return set;
}

void close_readiness_set(readiness_set* set) {
    if (set != nullptr) {
        close(set->epoll_fd);
        delete set;
    }
}

bool watch_descriptor(readiness_set& set, int fd, short events, std::uint64_t token) {
    make_room_for(set, fd);
    const auto index = static_cast<std::size_t>(fd);
    const short before = set.watched_for[index];
    // Nothing has changed, so no system call is made.
    if (before == events && set.tokens[index] == token) {
        return true;
    }
    epoll_event event{};
    event.events = epoll_bits(events);
    event.data.u64 = token;
    // ADD the first time, MOD afterwards.
    const int operation = before < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int done = epoll_ctl(set.epoll_fd, operation, fd, &event);
    if (done != 0 && errno == ENOENT) {
        // closed and opened again under the same number since: epoll forgot it with the close
        done = epoll_ctl(set.epoll_fd, EPOLL_CTL_ADD, fd, &event);
    }
    if (done != 0) {
        // epoll_ctl refuses a regular file with EPERM. It is kept in always_ready instead, at most
        // once, and told ready at every wait.
        if (errno != EPERM) {
            return false;
        }
        if (!is_always_ready(set, fd)) {
            set.always_ready.push_back(fd);
        }
    }
    // Recorded even for always-ready files, since the wait reports their watched events as what is
    // ready.
    set.watched_for[index] = events;
    set.tokens[index] = token;
    return true;
}

void forget_descriptor(readiness_set& set, int fd) {
    const auto index = static_cast<std::size_t>(fd);
    // An unknown or unwatched descriptor is left alone, so forgetting twice does nothing.
    if (fd < 0 || index >= set.watched_for.size() || set.watched_for[index] < 0) {
        return;
    }
    set.watched_for[index] = -1;
    for (std::size_t i = 0; i < set.always_ready.size(); ++i) {
        // Always-ready files were never added to epoll: the last entry is moved into this one's
        // place and no epoll_ctl is made.
        if (set.always_ready[i] == fd) {
            set.always_ready[i] = set.always_ready.back();
            set.always_ready.pop_back();
            return;
        }
    }
    epoll_ctl(set.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

// stop goes unused here: epoll_pwait sets the mask `waiting` for the wait alone.
int wait_for_readiness(readiness_set& set, std::span<readiness_event> found, int timeout_ms,
                       const sigset_t& waiting, const volatile std::sig_atomic_t& /*stop*/) {
    std::size_t count = 0;
    for (const int fd : set.always_ready) {
        const auto index = static_cast<std::size_t>(fd);
        // An always-ready file watched for 0 reports nothing. The rest report just what they are
        // watched for.
        if (count < found.size() && set.watched_for[index] != 0) {
            found[count++] = {set.tokens[index], set.watched_for[index]};
        }
    }
    // With 10 places in `found` and 3 taken by always-ready files, up to 7 come from epoll, and
    // never more than batch holds.
    const std::size_t room = std::min(found.size() - count, set.batch.size());
    if (room == 0) {
        return static_cast<int>(count);
    }
    const int ready = epoll_pwait(set.epoll_fd, set.batch.data(), static_cast<int>(room),
                                  count > 0 ? 0 : timeout_ms, &waiting);
    if (ready < 0) {
        // A failed wait, such as one a signal cut short, still returns the always-ready events; -1
        // only when there are none.
        return count > 0 ? static_cast<int>(count) : -1;
    }
    for (int i = 0; i < ready; ++i) {
        found[count++] = {set.batch[static_cast<std::size_t>(i)].data.u64,
                          poll_bits(set.batch[static_cast<std::size_t>(i)].events)};
    }
    return static_cast<int>(count);
}
