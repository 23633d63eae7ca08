// SPDX-License-Identifier: BSD-2-Clause
#include "endpoints/unix_socket.hpp"

#include "endpoints/connection_line.hpp"
#include "endpoints/socket_buffers.hpp"
#include "endpoints/socket_calls.hpp"
#include "state/handled_signals.hpp"
#include "state/run_state.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Fills `address` with a path, refusing one that sun_path can't hold before copying it, and
// an empty one (Linux would take it for an abstract socket named by NUL bytes).
int fill_address(sockaddr_un* address, const char* path, const char* option) {
    // Measured once. The length decides both the refusals below and how many bytes are copied.
    const std::size_t length = std::strlen(path);
    if (length == 0) {
        std::fprintf(stderr, "%s needs a socket path, not an empty one\n", option);
        return -1;
    }
    // On Linux, with its 108-byte sun_path, a path of 108 characters is refused: with its NUL it
    // would need 109 bytes.
    if (length > max_socket_path_length) {
        std::fprintf(stderr, "socket path too long (%zu characters, at most %zu): %s\n", length,
                     max_socket_path_length, path);
        return -1;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // length + 1 copies the terminating NUL too. It fits, since length is at most sizeof sun_path
    // - 1.
    std::memcpy(address->sun_path, path, length + 1);
    return 0;
}

int bind_to_path(int fd, const char* path, const char* option) {
    sockaddr_un address{};
    if (fill_address(&address, path, option) != 0) {
        return -1;
    }
    // The length given is the whole structure, not the path's own, as in unix_connect and
    // unix_look_up_onward.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        return -1;
    }
    return 0;
}

int create_socket(descriptor_field* slot) {
    if (socket_into(slot, AF_UNIX) == -1) {
        std::perror("socket");
        return -1;
    }
    return 0;
}

}  // namespace

std::string_view peer_path(const sockaddr_un& address, socklen_t length) {
    const std::size_t offset = offsetof(sockaddr_un, sun_path);
    // An unnamed peer's address may hold only the family: a length at or below the offset of
    // sun_path gives an empty path.
    if (length <= offset) {
        return {};
    }
    std::size_t available = length - offset;
    // Never read past sun_path, whatever length accept gave. strnlen stops at the first NUL, so a
    // name starting with NUL comes out empty.
    if (available > sizeof address.sun_path) {
        available = sizeof address.sun_path;
    }
    return {address.sun_path, strnlen(address.sun_path, available)};
}

int unix_connect(descriptor_field* slot, const char* /*host*/, const char* path) {
    if (create_socket(slot) != 0) {
        return -1;
    }
    sockaddr_un remote{};
    if (fill_address(&remote, path, "--unix-host") != 0) {
        return -1;
    }
    // --bind-port names a path here: the client's socket is bound to that file before connecting.
    if (run_state.bind_port != nullptr &&
        bind_to_path(*slot, run_state.bind_port, "--bind-port") != 0) {
        return -1;
    }
    size_socket_buffers_early(*slot);
    if (connect_through_signals(*slot, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        std::perror("connect");
        return -1;
    }
    announce_connection("connected to unix:%s.\n", path);
    tune_socket_buffers(slot);
    return 0;
}

int unix_listen(descriptor_field* slot, const char* /*host*/, const char* path) {
    if (create_socket(slot) != 0) {
        return -1;
    }
    // Held back, no SIGTERM can end the run between the file's creation and its mark as ours.
    const sigset_t previous = block_handled_signals();
    // socket_file is set only after a bind that succeeded, so a path that failed to bind (one
    // already there, say) is never marked as ours.
    const int bound = bind_to_path(*slot, path, "--unix-listen");
    if (bound == 0) {
        run_state.socket_file = path;
    }
    restore_signal_mask(previous);
    if (bound != 0) {
        return -1;
    }
    size_socket_buffers_early(*slot);
    if (listen_for_peers(*slot) != 0) {
        std::perror("listen");
        return -1;
    }
    announce_connection("listening on unix:%s.\n", path);
    return 0;
}

int unix_accept(descriptor_field* slot, int listening_fd) {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    // report_accept_failure says nothing when a listener serving many peers passes over a peer
    // that gave up.
    if (accept_into(slot, listening_fd, reinterpret_cast<sockaddr*>(&peer), &length) == -1) {
        report_accept_failure();
        return -1;
    }
    const std::string_view path = peer_path(peer, length);
    // "%.*s" with the view's size, since the view need not end in a NUL.
    announce_connection("connection from unix:%.*s.\n", static_cast<int>(path.size()), path.data());
    tune_socket_buffers(slot);
    return 0;
}

// Only checks and stores the paths; no socket is made until start_onward_connect.
bool unix_look_up_onward(onward_target& target, const char* path) {
    sockaddr_un remote{};
    if (fill_address(&remote, path, "--unix-host") != 0) {
        return false;
    }
    if (run_state.bind_port != nullptr) {
        sockaddr_un local{};
        if (fill_address(&local, run_state.bind_port, "--bind-port") != 0) {
            return false;
        }
        target.binds = true;
        std::memcpy(&target.local, &local, sizeof local);
        target.local_length = sizeof local;
    }
    std::memcpy(&target.remote, &remote, sizeof remote);
    target.remote_length = sizeof remote;
    // tcp false makes onward_connected skip TCP_NODELAY.
    target.tcp = false;
    target.connected_line = std::string("connected to unix:") + path + ".\n";
    return true;
}
