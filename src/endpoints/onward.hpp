// SPDX-License-Identifier: BSD-2-Clause
// The server that a relay serving many peers at once connects each of them onward to: looked
// up once at the start, then reached by connects that never wait, which the relay's one wait
// sees complete.
#pragma once

#include <string>
#include <sys/socket.h>

struct onward_target {
    sockaddr_storage remote{};
    socklen_t remote_length = 0;
    bool binds = false;  // --bind-port: each connection starts from `local`
    sockaddr_storage local{};
    socklen_t local_length = 0;
    bool tcp = true;
    std::string connected_line;  // the verbose line once a connection is made
};

// Looks up --host and its port (or the --unix-host path) as a connect would. A name that
// can't be resolved ends the process with status 2, as it does for a single connect. False,
// with the reason reported, for any other fault in the texts.
[[nodiscard]] bool look_up_onward(onward_target& target);

// Starts a connect to the target on a new non-blocking socket, put in `fd`. Returns 0 once
// connected, EINPROGRESS while it goes on (the socket becomes writable when it is done),
// EAGAIN when a UNIX-domain server's backlog is full (the socket is closed: try again), or the
// error that ended it (the socket is closed).
[[nodiscard]] int start_onward_connect(const onward_target& target, int& fd);

// The connect's outcome, once its socket is writable: 0, or the error that ended it.
[[nodiscard]] int onward_connect_error(int fd);

// A connection is made: says so under --verbose and sizes its buffers as a connect does.
void onward_connected(const onward_target& target, int fd);
