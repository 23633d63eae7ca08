// SPDX-License-Identifier: BSD-2-Clause
// The command line: option table, size and timeout arguments, and the scanner that
// applies every option to run_state in command-line order.
#pragma once

#include <cstdint>
#include <getopt.h>
#include <optional>
#include <span>
#include <string_view>

// A size argument: the number as strtol reads it with base 0, times the multiplier of the
// last character (k/K, m/M, g/G), wrapped to 32-bit two's complement. A number beyond the
// range of a long counts as the nearest long, as strtol gives it.
[[nodiscard]] std::int32_t parse_size(const char* text);

struct timeout_pair {
    std::int64_t seconds;
    std::int64_t microseconds;
};

// A --timeout period: whole seconds as strtol reads them, microseconds as the rest of the
// floating-point reading, truncated toward zero. A rest that is not a number gives 0 µs; one
// beyond the 64-bit range is held at the nearest end of that range.
[[nodiscard]] timeout_pair parse_timeout(const char* text);

// `--host a:b` splits at the first colon; without a colon there is no port part. A host in
// brackets, `[::1]:b` or `[::1]`, keeps them and splits after the closing one; a text that
// opens a bracket and doesn't close it properly is all host, for the connect step to refuse.
struct host_and_port {
    std::string_view host;
    std::optional<std::string_view> port;
};
[[nodiscard]] host_and_port split_host_port(std::string_view argument);

// A --max-conns argument: decimal digits alone, 1 to 65535; nothing for any other text (a
// sign, a space, a suffix, an empty text), which the scan refuses rather than guess at.
[[nodiscard]] std::optional<int> parse_max_conns(const char* text);

// The option table that the scanner hands getopt_long, without its terminating entry, and
// the short option letters: so that the manual's and the completions' tests check the real
// table, and a new option can't go undocumented.
[[nodiscard]] std::span<const option> option_table();
[[nodiscard]] const char* short_option_letters();

enum class scan_outcome {
    ready,          // the options ended and a port or path was given
    show_help,      // --help or -H
    show_version,   // --version or -V
    show_credits,   // --credits or -C
    usage_error,    // getopt_long has already printed its diagnostic
    bad_size,       // --buffer-size or --socket-buffer of 0 or less
    bad_max_conns,  // a --max-conns argument that parse_max_conns refuses
    missing_port,   // the options ended without a port or a path
};

struct scan_result {
    scan_outcome outcome;
    std::int32_t rejected_size;  // the value of a bad_size outcome
    int first_operand;           // optind when the outcome is ready
    const char* rejected_text;   // the argument of a bad_max_conns outcome
};

// Applies the options to run_state and buffer_size until the first one that ends the scan;
// run_state.max_conns is 1 unless --max-conns gives it.
// Nothing is printed except getopt_long's own diagnostics, and the process never exits, so
// tests and fuzzers can drive it in-process.
[[nodiscard]] scan_result scan_arguments(int argc, char** argv);

// The entry main calls: prints the information texts and the usage errors and exits, and
// returns only when a port or a path was given. optind is left at the first file operand.
void scan_options(int argc, char** argv);
