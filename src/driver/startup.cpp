// SPDX-License-Identifier: BSD-2-Clause
#include "driver/startup.hpp"

#include "cmdline/options.hpp"
#include "endpoints/tcp.hpp"
#include "endpoints/unix_socket.hpp"
#include "platform/platform.hpp"
#include "state/alloc.hpp"
#include "state/handled_signals.hpp"
#include "state/run_state.hpp"
#include "terminal/interrupt.hpp"
#include "terminal/job_control.hpp"
#include "terminal/tty.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

// These are defaults until select_copy_operations sets both from the resolved flags.
copy_fn_type stdio_copy = copy_plain;
copy_fn_type file_copy = copy_dots;

namespace {

// Prints the refusal's message and exits with status 1. `none` prints nothing but still exits, so
// callers pass only a real refusal.
[[noreturn]] void refuse(startup_refusal refusal) {
    switch (refusal) {
    case startup_refusal::bind_port_without_connect:
        std::fputs("you can not use --bind-port if you are not connecting, \n"
                   "just use --port instead\n",
                   stderr);
        break;
    case startup_refusal::relay_without_target:
        std::fputs("a relay needs a port or path to connect to: give --host with :port, "
                   "--port or --unix-host\n",
                   stderr);
        std::fprintf(stderr, "Try `%s --help' for more information\n", run_state.progname);
        break;
    case startup_refusal::port_without_role:
        std::fputs("--port alone neither listens nor connects: add --listen, --unix-listen, "
                   "--host or --unix-host\n",
                   stderr);
        std::fprintf(stderr, "Try `%s --help' for more information\n", run_state.progname);
        break;
    case startup_refusal::operands_while_receiving:
        std::fputs("Error: when using the output (`-o') option files can not be supplied\n",
                   stderr);
        break;
    case startup_refusal::many_peers_client:
        std::fprintf(stderr,
                     "--max-conns %d needs a listener (--listen or --unix-listen): a client has "
                     "one peer at a time\n",
                     run_state.max_conns);
        break;
    case startup_refusal::many_peers_without_continue:
        std::fprintf(stderr,
                     "--max-conns %d needs --continue: without it a listener serves one peer "
                     "and ends\n",
                     run_state.max_conns);
        break;
    case startup_refusal::many_peers_checksum:
        std::fprintf(stderr,
                     "--max-conns %d can't go with --sum: one checksum over pairs that "
                     "interleave would differ from run to run\n",
                     run_state.max_conns);
        break;
    case startup_refusal::many_peers_echo:
        std::fprintf(stderr,
                     "--max-conns %d takes --echo only in a relay: elsewhere the peers would "
                     "share standard input and output\n",
                     run_state.max_conns);
        break;
    case startup_refusal::many_peers_two_way:
        std::fprintf(stderr,
                     "--max-conns %d can't make a two-way transfer: the peers would share "
                     "standard input and output\n",
                     run_state.max_conns);
        break;
    case startup_refusal::many_peers_standard_input:
        std::fprintf(stderr,
                     "--max-conns %d can't send standard input: the peers would each get a part "
                     "of it; name the files to send\n",
                     run_state.max_conns);
        break;
    case startup_refusal::many_peers_standard_output:
        std::fprintf(stderr,
                     "--max-conns %d can't receive into standard output: the peers' bytes "
                     "would mix there\n",
                     run_state.max_conns);
        break;
    case startup_refusal::none: break;
    }
    std::exit(1);
}

// The UNIX-domain or TCP choice is made once for all three operations, so connect, listen and
// accept always share one family.
void select_endpoint_operations() {
    if (has_flag(FLAG_UNIX)) {
        run_state.connect_fn = unix_connect;
        run_state.listen_fn = unix_listen;
        run_state.accept_fn = unix_accept;
    } else {
        run_state.connect_fn = tcp_connect;
        run_state.listen_fn = tcp_listen;
        run_state.accept_fn = tcp_accept;
    }
}

void select_copy_operations() {
    // Standard streams get dots only under --verbose without --quiet. Files get dots unless
    // --quiet, so --quiet wins in both.
    stdio_copy = has_flag(FLAG_VERBOSE) && !has_flag(FLAG_QUIET) ? copy_dots : copy_plain;
    file_copy = has_flag(FLAG_QUIET) ? copy_plain : copy_dots;
}

bool is_fifo(const char* path) {
    struct stat status {};
    // A path that stat can't reach counts as no FIFO. That ends the wait in open_echo_log_file
    // with the open's own error.
    return stat(path, &status) == 0 && S_ISFIFO(status.st_mode);
}

// Opens the echo log into the record. A FIFO without a reader is waited for, as a shell's
// redirection or tee waits: tried again and again without blocking, with the handled signals
// let in only between the tries, so that Ctrl-C, Ctrl-\, SIGTERM and SIGHUP end the wait and
// a descriptor just opened is named in the record before the interrupt handler, which closes
// what it names, can run. An interrupt fails the open with EINTR.
int open_echo_log_file() {
    constexpr std::chrono::milliseconds longest_pause{100};
    std::chrono::milliseconds pause{1};
    const sigset_t previous = block_handled_signals();
    int fd = -1;
    for (;;) {
        // O_NONBLOCK makes an open of a FIFO with no reader fail with ENXIO at once instead of
        // blocking with the handled signals shut out.
        fd = open(run_state.echo_path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
        // The tries stop on success, on any error but ENXIO, or on ENXIO from a path that is not a
        // FIFO.
        if (fd >= 0 || errno != ENXIO || !is_fifo(run_state.echo_path)) {
            break;
        }
        // With no descriptors, the poll is only a timed pause during which the handled signals can
        // arrive. Its result is not needed.
        [[maybe_unused]] const int ready = poll_letting_interrupts_in(
            nullptr, 0, static_cast<int>(pause.count()), previous, interrupt_seen);
        if (interrupt_seen != 0) {
            errno = EINTR;
            break;
        }
        // The pause doubles each try: 1, 2, 4, and so on up to 64 ms. The next, 128, is capped at
        // 100, so from then on the open is retried every 100 ms.
        pause = std::min(pause * 2, longest_pause);
    }
    if (fd >= 0) {
        // Written as before: blocking, except where a transfer makes it wait in its one wait.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // The descriptor is recorded while the signals are still blocked, so the interrupt handler
        // finds it named as soon as they are let in.
        run_state.echo_fd = fd;
    }
    // errno is saved around restore_signal_mask, so the caller's perror reports the open's or the
    // wait's error.
    const int error = errno;
    restore_signal_mask(previous);
    errno = error;
    return fd;
}

void open_echo_log() {
    if (open_echo_log_file() < 0) {
        std::perror(run_state.echo_path);
        std::exit(1);
    }
    // A stream over the descriptor carries the log's formatted lines. Failing that, the run ends
    // with status 1 like a failed open.
    run_state.echo_stream = fdopen(run_state.echo_fd, "w");
    if (run_state.echo_stream == nullptr) {
        std::perror(run_state.echo_path);
        std::exit(1);
    }
    // Unbuffered, so that text lines and the raw data records land in the order written.
    std::setvbuf(run_state.echo_stream, nullptr, _IONBF, 0);
}

}  // namespace

resolved_mode resolve_mode(std::uint32_t flags, bool has_bind_port, bool has_connect_port,
                           int operand_count) {
    const bool listens = (flags & FLAG_LISTEN) != 0;
    const bool connects = (flags & FLAG_HOST) != 0;
    // Listening and connecting at once is a relay, which moves data both ways.
    if (listens && connects) {
        flags |= FLAG_INPUT | FLAG_OUTPUT;
    }
    // The checks run in order and the first match is returned, with the flags completed so far.
    if (!connects && has_bind_port) {
        return {flags, startup_refusal::bind_port_without_connect};
    }
    if (listens && connects && !has_connect_port) {
        return {flags, startup_refusal::relay_without_target};
    }
    if (!listens && !connects) {
        return {flags, startup_refusal::port_without_role};
    }
    // A listener serving many peers at once with files to send is a file server: each peer
    // gets every file.
    const bool serves_files = listens && !connects && run_state.max_conns > 1 &&
                              operand_count > 0 && (flags & FLAG_OUTPUT) == 0;
    if (serves_files) {
        flags |= FLAG_INPUT;
    }
    // With no direction given, a listener receives and a client sends.
    if (listens && (flags & FLAG_INPUT) == 0) {
        flags |= FLAG_OUTPUT;
    }
    if (!listens && (flags & FLAG_OUTPUT) == 0) {
        flags |= FLAG_INPUT;
    }
    // This check comes after the defaults, so a listener with operands that was not made a file
    // server lands here.
    if (operand_count > 0 && (flags & FLAG_OUTPUT) != 0) {
        return {flags, startup_refusal::operands_while_receiving};
    }
    return {flags, startup_refusal::none};
}

startup_refusal check_many_peers(std::uint32_t flags, int max_conns, int operand_count) {
    if (max_conns <= 1) {
        return startup_refusal::none;
    }
    const bool listens = (flags & FLAG_LISTEN) != 0;
    const bool relays = listens && (flags & FLAG_HOST) != 0;
    // A relay has both directions by its nature; elsewhere they are the standard streams'.
    const bool reads_input = !relays && (flags & FLAG_INPUT) != 0 && operand_count == 0;
    const bool writes_output = !relays && (flags & FLAG_OUTPUT) != 0;
    // The checks run in this order and the first match wins, so a client with many conns is told
    // it needs a listener before anything else.
    if (!listens) {
        return startup_refusal::many_peers_client;
    }
    if ((flags & FLAG_CONTINUE) == 0) {
        return startup_refusal::many_peers_without_continue;
    }
    if ((flags & FLAG_SUM) != 0) {
        return startup_refusal::many_peers_checksum;
    }
    if (!relays && (flags & FLAG_ECHO) != 0) {
        return startup_refusal::many_peers_echo;
    }
    // Two-way comes before the single-stream cases, so a run that does both gets one message
    // naming both.
    if (reads_input && writes_output) {
        return startup_refusal::many_peers_two_way;
    }
    if (reads_input) {
        return startup_refusal::many_peers_standard_input;
    }
    if (writes_output) {
        return startup_refusal::many_peers_standard_output;
    }
    return startup_refusal::none;
}

void reserve_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            // open returns the lowest free number, which is this one.
            if (open("/dev/null", O_RDWR) != fd) {
                // Any other number would leave this standard descriptor's number unreserved. The
                // exit prints nothing, since stderr may be the descriptor that was missing.
                std::exit(1);
            }
            // One bit per descriptor number. For example, a start without stdin and stderr leaves
            // 0b101, which is 5.
            run_state.closed_at_start |= 1U << fd;
        }
    }
}

int start_up(int argc, char** argv) {
    run_state.progname = argv[0];
    run_state.flags = 0;
    run_state.byte_count = 0;
    run_state.timeout = nullptr;
    run_state.checksum = 1;
    install_out_of_memory_handler();
    install_interrupt_handler();
    scan_options(argc, argv);
    // After scan_options, getopt's optind indexes the first argument that is not an option.
    const int first_operand = optind;
    if (run_state.host == nullptr) {
        run_state.host = copy_text_or_die("localhost", std::strlen("localhost"));
    }
    select_endpoint_operations();
    // The resolved flags go into run_state only after both checks pass, so a refused run keeps the
    // scanned flags.
    const resolved_mode mode =
        resolve_mode(run_state.flags, run_state.bind_port != nullptr,
                     run_state.connect_port != nullptr, argc - first_operand);
    if (mode.refusal != startup_refusal::none) {
        refuse(mode.refusal);
    }
    // before the echo log is opened or any socket made: a refused run leaves nothing behind
    const startup_refusal many_peers =
        check_many_peers(mode.flags, run_state.max_conns, argc - first_operand);
    if (many_peers != startup_refusal::none) {
        refuse(many_peers);
    }
    run_state.flags = mode.flags;
    // This runs after run_state.flags holds the resolved mode, so the copy choice sees the final
    // --verbose and --quiet.
    select_copy_operations();
    if (has_flag(FLAG_VERBOSE)) {
        std::fprintf(stderr, "using %d byte buffer\n", buffer_size);
    }
    if (echo_log_in_use()) {
        open_echo_log();
    }
    if (has_flag(FLAG_NOBUF)) {
        install_stop_handlers();
        // The terminal is switched out of canonical mode only after the echo log is open, so a
        // failed open exits with the terminal untouched.
        tty_nobuf(fileno(stdin), tty_direction::switch_off_canonical);
    }
    // No listening socket exists yet. -1 marks it as none for whatever later reads
    // run_state.listen_fd.
    run_state.listen_fd = -1;
    run_state.relay_fd = -1;  // so that the interrupt handler never takes it for descriptor 0
    return first_operand;
}
