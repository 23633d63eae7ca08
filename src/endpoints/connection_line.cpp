// SPDX-License-Identifier: BSD-2-Clause
#include "endpoints/connection_line.hpp"

#include "state/run_state.hpp"

#include <cstdarg>
#include <cstdio>

namespace {

// One line about one pair, in one write where the stream is unbuffered: another pair's line
// never lands inside it.
void print_with_pair_prefix(FILE* stream, const char* format, va_list arguments) {
    // With no prefix, as with one peer, the format is printed directly.
    if (run_state.pair_prefix[0] == '\0') {
        std::vfprintf(stream, format, arguments);
        return;
    }
    // The line is built first, then written with its prefix in one fprintf. vsnprintf cuts off
    // text past 1023 characters.
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::fprintf(stream, "%s%s", run_state.pair_prefix, line);
}

}  // namespace

void announce_connection(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (!has_flag(FLAG_QUIET)) {
        // A copy is used because the stderr print consumes its arguments, and the echo log still
        // needs the originals.
        va_list for_stderr;
        va_copy(for_stderr, arguments);
        print_with_pair_prefix(stderr, format, for_stderr);
        va_end(for_stderr);
    }
    if (echo_log_in_use()) {
        print_with_pair_prefix(run_state.echo_stream, format, arguments);
    }
    va_end(arguments);
}

void announce_on_stderr(const char* format, ...) {
    // This writes only to stderr, with no pair prefix and nothing in the echo log.
    if (has_flag(FLAG_QUIET)) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}
