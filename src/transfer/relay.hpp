// SPDX-License-Identifier: BSD-2-Clause
// Two-way transfer between a near side and a far side, and the echo log's data records.
#pragma once

#include "transfer/transfer_loop.hpp"

// Copies what becomes readable on near_in to the `far` connection (echo label "L: ") and what
// becomes readable on `far` to near_out (echo label "H: "), one chunk at a time. Between two
// connections (a relay) each direction ends on its own: a peer's end of data goes on to the
// other peer as a half-close, and the transfer lasts until both have ended and every byte is
// acknowledged. Between the standard streams and a connection, standard input's end goes on
// as a half-close (a terminal's Ctrl-D ends the transfer instead); the connection's end closes
// standard output, and standard input (not a terminal) still goes on to the peer until it
// ends. A failure, an interrupt or --timeout ends it at once.
[[nodiscard]] transfer_end relay_loop(transfer_side near_in, transfer_side near_out,
                                      transfer_side far);

// The buffers of one relay's two directions, each used where its chunks pass through ferrox.
struct relay_buffers {
    std::span<unsigned char> near;
    std::span<unsigned char> far;
};

// The two lanes of a relay between two connections, for a pair that a listener serves along
// with others: linked, with each direction ending on its own as relay_loop's do. The caller
// holds SIGPIPE back (both outputs are sockets) and gives the echo log a descriptor that
// doesn't block.
void open_connection_relay(std::span<lane, 2> lanes, int near_fd, int far_fd, relay_buffers buffers,
                           const char* near_label, const char* far_label);

// Whether a relay's chunks must pass through ferrox (the echo log sees them) and so how large
// its buffers are.
[[nodiscard]] std::size_t relay_buffer_size();

// The echo log's descriptor stops blocking for the run's transfers; returns the flags that
// restore_echo_log puts back (-1 when no log is in use).
[[nodiscard]] int echo_log_without_blocking();
void restore_echo_log(int flags);
