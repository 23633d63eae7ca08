// SPDX-License-Identifier: BSD-2-Clause
#include "platform/readiness.hpp"

#include "platform/platform.hpp"

#include <poll.h>
#include <vector>

// `tokens` holds each caller token at the same index as its pollfd in `watched`, which poll reads
// as it stands.
struct readiness_set {
    std::vector<pollfd> watched;
    std::vector<std::uint64_t> tokens;
    // Where each descriptor number is in `watched`, -1 when it isn't watched.
    std::vector<int> place_of;
};

readiness_set* open_readiness_set() {
    return new readiness_set;
}

void close_readiness_set(readiness_set* set) {
    delete set;
}

// An fd already watched has its events and token replaced in place, never a second entry. For fd 7
// in an empty set, `place_of` grows to 8 entries of -1 and entry 7 becomes 0.
bool watch_descriptor(readiness_set& set, int fd, short events, std::uint64_t token) {
    const auto index = static_cast<std::size_t>(fd);
    if (set.place_of.size() <= index) {
        set.place_of.resize(index + 1, -1);
    }
    if (set.place_of[index] < 0) {
        set.place_of[index] = static_cast<int>(set.watched.size());
        set.watched.push_back({fd, events, 0});
        set.tokens.push_back(token);
        return true;
    }
    const auto place = static_cast<std::size_t>(set.place_of[index]);
    set.watched[place].events = events;
    set.tokens[place] = token;
    return true;
}

// Swap-removal: with fds 3, 5, 9 watched, forgetting 3 moves 9 to index 0 and sets place_of[9] to
// 0, keeping the map true.
void forget_descriptor(readiness_set& set, int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (fd < 0 || index >= set.place_of.size() || set.place_of[index] < 0) {
        return;
    }
    const auto place = static_cast<std::size_t>(set.place_of[index]);
    set.place_of[index] = -1;
    if (place + 1 != set.watched.size()) {
        set.watched[place] = set.watched.back();
        set.tokens[place] = set.tokens.back();
        set.place_of[static_cast<std::size_t>(set.watched[place].fd)] = static_cast<int>(place);
    }
    set.watched.pop_back();
    set.tokens.pop_back();
}

// A poll result of zero or less passes straight through; otherwise at most `found.size()` ready
// entries are copied in watched order, so the count can be below what poll reported.
int wait_for_readiness(readiness_set& set, std::span<readiness_event> found, int timeout_ms,
                       const sigset_t& waiting, const volatile std::sig_atomic_t& stop) {
    const int ready = poll_letting_interrupts_in(set.watched.data(), set.watched.size(), timeout_ms,
                                                 waiting, stop);
    if (ready <= 0) {
        return ready;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < set.watched.size() && count < found.size(); ++i) {
        if (set.watched[i].revents != 0) {
            found[count++] = {set.tokens[i], set.watched[i].revents};
        }
    }
    return static_cast<int>(count);
}
