// SPDX-License-Identifier: BSD-2-Clause
#include "endpoints/onward.hpp"

#include "endpoints/connection_line.hpp"
#include "endpoints/socket_buffers.hpp"
#include "endpoints/socket_calls.hpp"
#include "endpoints/tcp.hpp"
#include "endpoints/unix_socket.hpp"
#include "platform/descriptor.hpp"
#include "state/run_state.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Called as fail_and_close(fd, errno): the argument is read before close runs, so the reason
// returned is the failed call's, not close's. Setting fd to -1 leaves the caller no number of a
// closed socket.
int fail_and_close(int& fd, int error) {
    close(fd);
    fd = -1;
    return error;
}

}  // namespace

bool look_up_onward(onward_target& target) {
    // The run's connect function decides the kind of server: UNIX domain when it is unix_connect,
    // TCP with --host otherwise.
    if (run_state.connect_fn == unix_connect) {
        return unix_look_up_onward(target, run_state.connect_port);
    }
    return tcp_look_up_onward(target, run_state.host, run_state.connect_port);
}

int start_onward_connect(const onward_target& target, int& fd) {
    descriptor_field slot = -1;
    if (socket_into(&slot, target.remote.ss_family) < 0) {
        return errno;
    }
    fd = slot;
    // Non-blocking so that connect returns at once and the relay's wait sees it finish. F_SETFD
    // sets FD_CLOEXEC as the descriptor's only flag.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return fail_and_close(fd, errno);
    }
    if (target.binds &&
        bind(fd, reinterpret_cast<const sockaddr*>(&target.local), target.local_length) != 0) {
        return fail_and_close(fd, errno);
    }
    // Sizing before connect reports no failure; a failure is reported later, when onward_connected
    // sizes the socket again.
    size_socket_buffers_early(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target.remote), target.remote_length) == 0) {
        return 0;
    }
    // An interrupted connect goes on by itself, so it is treated as in progress and waited for,
    // never called again.
    if (errno == EINPROGRESS || errno == EINTR) {
        return EINPROGRESS;
    }
    return fail_and_close(fd, errno);
}

int onward_connect_error(int fd) {
    return pending_socket_error(fd);
}

void onward_connected(const onward_target& target, int fd) {
    // The stored line is passed through "%s", so a '%' in a host name is printed as it is.
    announce_connection("%s", target.connected_line.c_str());
    const descriptor_field slot = fd;
    tune_socket_buffers(&slot);
    // Only TCP sets anything more (TCP_NODELAY); a UNIX-domain connection is done here.
    if (target.tcp) {
        tcp_onward_connected(fd);
    }
}
