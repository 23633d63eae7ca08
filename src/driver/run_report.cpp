// SPDX-License-Identifier: BSD-2-Clause
#include "driver/run_report.hpp"

#include "state/run_state.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

// The start of a progress line, whose dots and end follow.
void open_progress_line() {
    // Only the flag is set here: the caller has already printed the line's first words, and the
    // dots and end come later.
    run_state.progress_line_open = 1;
}

// A listener that sends was given no connect port; it names the port it listens on.
const char* summary_port() {
    // A connect port, when one was given, is the one named. Otherwise the summary names the listen
    // port.
    return run_state.connect_port != nullptr ? run_state.connect_port : run_state.listen_port;
}

}  // namespace

void end_run_with(const char* message) {
    std::fputs(message, stderr);
    std::exit(1);
}

void announce_stream(const char* text) {
    if (has_flag(FLAG_VERBOSE)) {
        std::fputs(text, stderr);
        open_progress_line();
    }
}

void announce_file(const char* name) {
    if (!has_flag(FLAG_QUIET)) {
        std::fprintf(stderr, "sending file %s ", name);
        open_progress_line();
    }
}

void announce_file_sent(const char* name) {
    if (!has_flag(FLAG_QUIET)) {
        std::fprintf(stderr, "%ssending file %s done.\n", run_state.pair_prefix, name);
    }
}

void print_summary(const timeval& start, const timeval& end) {
    if (has_flag(FLAG_QUIET)) {
        return;
    }
    const double seconds = elapsed_seconds(start, end);
    // Kibibytes per second: the bytes are divided by the seconds, then by 1024. For example, 2048
    // bytes in 2.00 seconds gives 1.00 K/s.
    const double rate = static_cast<double>(run_state.byte_count) / seconds / 1024;
    const long long bytes = run_state.byte_count;
    // Both directions at once, as in a relay, print "transfered". Output alone is a receive to
    // stdout. Everything else is a send to host and port.
    if (has_flag(FLAG_INPUT) && has_flag(FLAG_OUTPUT)) {
        std::fprintf(stderr, "%s%lli bytes transfered in %.2f seconds (%.2f K/s)\n",
                     run_state.pair_prefix, bytes, seconds, rate);
    } else if (has_flag(FLAG_OUTPUT)) {
        std::fprintf(stderr, "%s%lli bytes written to stdout in %.2f seconds (%.2f K/s)\n",
                     run_state.pair_prefix, bytes, seconds, rate);
    } else {
        std::fprintf(stderr, "%s%lli bytes written to %s:%s in %.2f seconds (%.2f K/s)\n",
                     run_state.pair_prefix, bytes, run_state.host, summary_port(), seconds, rate);
    }
}

void print_checksum() {
    if (has_flag(FLAG_SUM)) {
        std::fprintf(stderr, "checksum: %u\n", static_cast<unsigned>(run_state.checksum));
    }
}

double elapsed_seconds(const timeval& start, const timeval& end) {
    // Each field is subtracted as a double, so a microsecond borrow needs no special case. For
    // example, a start at 1.900000 and an end at 2.100000 give 1 + 0.1 - 0.9 = 0.2 seconds.
    return (static_cast<double>(end.tv_sec) - static_cast<double>(start.tv_sec)) +
           static_cast<double>(end.tv_usec) / 1000000 -
           static_cast<double>(start.tv_usec) / 1000000;
}
