// SPDX-License-Identifier: BSD-2-Clause
// A listener that serves up to --max-conns peers at once, in one thread: a relay (each peer
// with its own onward connection) or a file server (each peer gets every file operand). One
// event loop owns every descriptor in play: the listening socket, each pair's connections and
// files, the onward connects still under way, and the pairs' timers. Each pair runs the same
// lanes and turns as a single transfer; the loop only decides whose turn it is.
#pragma once

#include <span>

// Serves peers until Ctrl-C (or a fatal fault at the start). Returns the run's status from
// its pairs: 0, or 1 once one failed.
[[nodiscard]] int serve_many_peers(std::span<char*> operands);

// The pairs that fit under the process's descriptor limit, after raising its soft limit
// toward the hard one for `wanted` pairs of `per_pair` descriptors each.
[[nodiscard]] int pairs_that_fit(int wanted, int per_pair);
