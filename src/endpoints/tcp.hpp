// SPDX-License-Identifier: BSD-2-Clause
// TCP over IPv4 and IPv6: the connect, listen and accept operations of a connection cycle.
#pragma once

#include "endpoints/onward.hpp"
#include "state/run_state.hpp"

#include <cstdint>
#include <optional>

// Port from a text by the service rule: a "tcp" service entry when one exists, otherwise
// the number (0 for a text that is no number). Network byte order. Nothing, after a line
// that says so, for a number outside 0 to 65535.
[[nodiscard]] std::optional<std::uint16_t> service_port(const char* text);

[[nodiscard]] int tcp_connect(descriptor_field* slot, const char* host, const char* port);
[[nodiscard]] int tcp_listen(descriptor_field* slot, const char* host, const char* port);
[[nodiscard]] int tcp_accept(descriptor_field* slot, int listening_fd);

// The onward server of a relay serving many peers, looked up once; see endpoints/onward.hpp.
[[nodiscard]] bool tcp_look_up_onward(onward_target& target, const char* host, const char* port);
// What a TCP connection made onward needs: its chunks go at once, as a connect's do.
void tcp_onward_connected(int fd);
