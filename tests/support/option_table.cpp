// SPDX-License-Identifier: BSD-2-Clause
// Prints the scanner's option table, one option a line: its letter, a space and its long name
// ("m max-conns"). The manual's and the completions' tests read it, so that they check every
// option the program takes, not a list of their own.
#include "cmdline/options.hpp"

#include <cstdio>

int main() {
    for (const option& entry : option_table()) {
        std::printf("%c %s\n", entry.val, entry.name);
    }
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}
