// SPDX-License-Identifier: BSD-2-Clause
#include "cmdline/options.hpp"

#include "cmdline/address_forms.hpp"
#include "cmdline/texts.hpp"
#include "platform/platform.hpp"
#include "state/alloc.hpp"
#include "state/run_state.hpp"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {

// Each letter followed by a colon takes an argument, as its long_options entry says
// required_argument. Help is -H, since -h is the host.
constexpr char short_options[] = "B:b:cDe:h:il:m:noP:p:qst:U:u:vHVC";

// clang-format off
constexpr option long_options[] = {
    {"socket-buffer", required_argument, nullptr, 'B'},
    {"buffer-size",   required_argument, nullptr, 'b'},
    {"continue",      no_argument,       nullptr, 'c'},
    {"debug",         no_argument,       nullptr, 'D'},
    {"echo",          required_argument, nullptr, 'e'},
    {"host",          required_argument, nullptr, 'h'},
    {"input",         no_argument,       nullptr, 'i'},
    {"listen",        required_argument, nullptr, 'l'},
    {"max-conns",     required_argument, nullptr, 'm'},
    {"nobuf",         no_argument,       nullptr, 'n'},
    {"output",        no_argument,       nullptr, 'o'},
    {"port",          required_argument, nullptr, 'p'},
    {"bind-port",     required_argument, nullptr, 'P'},
    {"quiet",         no_argument,       nullptr, 'q'},
    {"sum",           no_argument,       nullptr, 's'},
    {"timeout",       required_argument, nullptr, 't'},
    {"unix-listen",   required_argument, nullptr, 'U'},
    {"unix-host",     required_argument, nullptr, 'u'},
    {"verbose",       no_argument,       nullptr, 'v'},
    {"help",          no_argument,       nullptr, 'H'},
    {"version",       no_argument,       nullptr, 'V'},
    {"credits",       no_argument,       nullptr, 'C'},
    {nullptr,         0,                 nullptr, 0},
};
// clang-format on

std::uint32_t suffix_multiplier(std::string_view text) {
    // An empty text has no last character to look at, so it gets no multiplier.
    if (text.empty()) {
        return 1;
    }
    // Only the last character is read, since strtol has already stopped before it. "4k" gives 4 ×
    // 1024 = 4096, and "0x10M" gives 16 × 1048576. Any other last character, a digit included,
    // multiplies by 1.
    switch (text.back()) {
    case 'k':
    case 'K': return 1024;
    case 'm':
    case 'M': return 1048576;
    case 'g':
    case 'G': return 1073741824;
    default: return 1;
    }
}

// Converting a double outside the int64 range, or a NaN, is undefined behaviour, so those cases
// are clamped first. 2^63 is exact as a double, and -2^63 itself still converts exactly in the
// last line.
std::int64_t truncate_to_int64(double value) {
    constexpr double two_to_63 = 9223372036854775808.0;
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= two_to_63) {
        return INT64_MAX;
    }
    if (value < -two_to_63) {
        return INT64_MIN;
    }
    return static_cast<std::int64_t>(value);
}

// The new text is in place before the old one is released, so the interrupt handler never
// sees a released pointer.
void replace_text(char** field, std::string_view text) {
    // A null old pointer is allowed: freeing it does nothing, so the first assignment to a field
    // works the same way.
    char* old = *field;
    *field = copy_text_or_die(text.data(), text.size());
    std::free(old);
}

// The first value given wins. After `-l 80 -p 90`, listen_port stays "80" and only an empty
// connect_port takes "90". A later -l or -h still overrides what -p filled in.
void fill_if_empty(char** field, std::string_view text) {
    if (*field == nullptr) {
        *field = copy_text_or_die(text.data(), text.size());
    }
}

// The host is always replaced, but connect_port only when a port part is present. So `--host a`
// keeps a port set earlier by `-h b:1` or -p.
void apply_host(const char* argument) {
    run_state.flags |= FLAG_HOST;
    const host_and_port parts = split_host_port(argument);
    if (parts.port) {
        replace_text(&run_state.connect_port, *parts.port);
    }
    replace_text(&run_state.host, parts.host);
}

// As in replace_text, the new timeval is stored in run_state before the old one is freed.
void apply_timeout(const char* argument) {
    const timeout_pair period = parse_timeout(argument);
    auto* pair = static_cast<timeval*>(alloc_or_die(sizeof(timeval)));
    pair->tv_sec = period.seconds;
    pair->tv_usec = period.microseconds;
    timeval* old = run_state.timeout;
    run_state.timeout = pair;
    std::free(old);
}

// Applies one option. Returns the outcome that ends the scan, or nothing to go on.
std::optional<scan_result> apply_option(int letter, const char* argument) {
    // The options are applied in command-line order, so a later option can overwrite an earlier
    // one's field.
    switch (letter) {
    case 'B':
        // The value has already wrapped to 32 bits. "2g" gives 2^31, which wraps to INT32_MIN and
        // is refused here as 0 or less.
        run_state.sockbuf_size = parse_size(argument);
        if (run_state.sockbuf_size <= 0) {
            return scan_result{scan_outcome::bad_size, run_state.sockbuf_size, 0, nullptr};
        }
        break;
    case 'b':
        // buffer_size_given is set even when the size is then refused.
        buffer_size = parse_size(argument);
        buffer_size_given = true;
        if (buffer_size <= 0) {
            return scan_result{scan_outcome::bad_size, buffer_size, 0, nullptr};
        }
        break;
    case 'c': run_state.flags |= FLAG_CONTINUE; break;
    case 'D': run_state.flags |= FLAG_DEBUG; break;
    case 'e':
        // --echo also sets input and output, so it makes a transfer two-way unless other code
        // intervenes.
        run_state.flags |= FLAG_ECHO | FLAG_INPUT | FLAG_OUTPUT;
        replace_text(&run_state.echo_path, argument);
        break;
    case 'h': apply_host(argument); break;
    case 'i': run_state.flags |= FLAG_INPUT; break;
    case 'l':
        run_state.flags |= FLAG_LISTEN;
        replace_text(&run_state.listen_port, argument);
        break;
    case 'm':
        // A refused count leaves max_conns at the 1 that scan_arguments set before the loop.
        if (const auto count = parse_max_conns(argument)) {
            run_state.max_conns = *count;
            break;
        }
        return scan_result{scan_outcome::bad_max_conns, 0, 0, argument};
    case 'n': run_state.flags |= FLAG_NOBUF; break;
    case 'o': run_state.flags |= FLAG_OUTPUT; break;
    case 'p':
        fill_if_empty(&run_state.connect_port, argument);
        fill_if_empty(&run_state.listen_port, argument);
        break;
    case 'P': fill_if_empty(&run_state.bind_port, argument); break;
    case 'q': run_state.flags |= FLAG_QUIET; break;
    case 's': run_state.flags |= FLAG_SUM; break;
    case 't': apply_timeout(argument); break;
    case 'U':
        run_state.flags |= FLAG_LISTEN | FLAG_UNIX;
        replace_text(&run_state.listen_port, argument);
        break;
    case 'u':
        run_state.flags |= FLAG_HOST | FLAG_UNIX;
        replace_text(&run_state.connect_port, argument);
        break;
    case 'v': run_state.flags |= FLAG_VERBOSE; break;
    // These three end the scan at once, so the options after them are never applied.
    case 'H': return scan_result{scan_outcome::show_help, 0, 0, nullptr};
    case 'V': return scan_result{scan_outcome::show_version, 0, 0, nullptr};
    case 'C': return scan_result{scan_outcome::show_credits, 0, 0, nullptr};
    // getopt_long returns '?' for an unknown option or a missing argument, and it has already
    // printed why.
    default: return scan_result{scan_outcome::usage_error, 0, 0, nullptr};
    }
    return std::nullopt;
}

// An information text that could not be written (a full disk, a closed pipe) is a failure.
[[noreturn]] void exit_after_text() {
    // ferror catches a write error from an earlier printf whose buffer was already flushed. fflush
    // alone would only report the last flush.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("write");
        std::exit(1);
    }
    std::exit(0);
}

// A bracketed host without a port: what it lacks is said before the "Try" line.
void explain_missing_port() {
    // With no host given, only the Try line follows.
    if (run_state.host != nullptr) {
        report_bad_brackets(read_brackets(run_state.host), run_state.host, true);
    }
}

[[noreturn]] void exit_with_try_line(const char* name) {
    std::fprintf(stderr, "Try `%s --help' for more information\n", name);
    std::exit(1);
}

}  // namespace

std::int32_t parse_size(const char* text) {
    // With base 0, a "0x" prefix is read as hex and a leading 0 as octal. "-1" gives the low bits
    // 0xFFFFFFFF, so the result is -1, which the scan refuses.
    const long number = std::strtol(text, nullptr, 0);
    // Only the low 32 bits of the product count, as in 32-bit arithmetic; unsigned
    // arithmetic gives them without overflow.
    const auto low_bits = static_cast<std::uint32_t>(static_cast<unsigned long>(number));
    return static_cast<std::int32_t>(low_bits * suffix_multiplier(text));
}

timeout_pair parse_timeout(const char* text) {
    // For "1.5", strtol gives 1 and atof gives 1.5, so the rest is 0.5 × 10^6 = 500000 µs. For
    // "-1.5" both parts are negative: -1 s and -500000 µs.
    const long seconds = std::strtol(text, nullptr, 10);
    const double rest = (std::atof(text) - static_cast<double>(seconds)) * 1000000.0;
    return {seconds, truncate_to_int64(rest)};
}

host_and_port split_host_port(std::string_view argument) {
    const bracketed_text bracketed = read_brackets(argument);
    if (bracketed.form == bracket_form::closed) {
        // The host keeps its brackets, so that the summary line names it as it was given.
        return {bracketed.with_brackets, bracketed.port};
    }
    if (bracketed.form == bracket_form::malformed) {
        return {argument, std::nullopt};  // the connect step says what is wrong with it
    }
    // Only the first colon splits the text. "a:b:c" gives host "a" and port "b:c". An unbracketed
    // "::1" gives an empty host and port ":1".
    const auto colon = argument.find(':');
    if (colon == std::string_view::npos) {
        return {argument, std::nullopt};
    }
    return {argument.substr(0, colon), argument.substr(colon + 1)};
}

std::optional<int> parse_max_conns(const char* text) {
    constexpr int most = 65535;
    // Without this check, an empty text would skip the loop and reach the check below only as 0.
    if (*text == '\0') {
        return std::nullopt;
    }
    int count = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') {
            return std::nullopt;
        }
        count = count * 10 + (*at - '0');
        // After a check, count is at most 65535, so count × 10 + 9 stays far below INT_MAX.
        if (count > most) {
            return std::nullopt;  // before the next digit could overflow
        }
    }
    // Digits that are all zeros, such as "000", reach here as 0.
    if (count < 1) {
        return std::nullopt;
    }
    return count;
}

std::span<const option> option_table() {
    // long_options ends with an all-null entry that getopt_long needs and the callers do not.
    return {long_options, std::size(long_options) - 1};  // without the terminating entry
}

const char* short_option_letters() {
    return short_options;
}

scan_result scan_arguments(int argc, char** argv) {
    restart_option_scanning();  // so that the scanner can run more than once in a process
    // This reset keeps a --max-conns value from an earlier scan in the same process from carrying
    // over.
    run_state.max_conns = 1;
    int letter = 0;
    // The index of the long option is not wanted, and optarg is null for options that take no
    // argument.
    while ((letter = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        if (auto ended = apply_option(letter, optarg)) {
            return *ended;
        }
    }
    // Only -l, -U, -h with a port, -u and -p fill these fields. A --bind-port alone is still a
    // missing port.
    if (run_state.listen_port == nullptr && run_state.connect_port == nullptr) {
        return {scan_outcome::missing_port, 0, optind, nullptr};
    }
    return {scan_outcome::ready, 0, optind, nullptr};
}

void scan_options(int argc, char** argv) {
    const scan_result result = scan_arguments(argc, argv);
    switch (result.outcome) {
    case scan_outcome::ready: return;
    // show_usage and the other two text functions only print. exit_after_text then ends the
    // process, so these cases never fall through.
    case scan_outcome::show_help: show_usage(); exit_after_text();
    case scan_outcome::show_version: show_version(); exit_after_text();
    case scan_outcome::show_credits: show_credits(); exit_after_text();
    case scan_outcome::bad_size:
        // Both -b and -B share this message, which names only the refused value.
        std::fprintf(stderr, "invalid buffer size of %d, must be larger than %d byte%s\n",
                     result.rejected_size, 1, "");
        std::exit(1);
    case scan_outcome::bad_max_conns:
        std::fprintf(stderr, "invalid number of connections: '%s' (1 to 65535)\n",
                     result.rejected_text);
        exit_with_try_line(argv[0]);
    case scan_outcome::usage_error: exit_with_try_line(argv[0]);
    case scan_outcome::missing_port: explain_missing_port(); exit_with_try_line(argv[0]);
    }
}
