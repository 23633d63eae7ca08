// SPDX-License-Identifier: BSD-2-Clause
#include "harness.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace e2e;

struct refusal_case {
    std::vector<std::string> args;
    std::string stderr_text;  // the whole of standard error, or its first line for getopt's
    bool whole = true;
};

// The hint printed after usage errors. It is built from FERROX_BINARY, so the expected text
// follows the binary's configured path rather than a fixed name.
const std::string try_line =
    std::string("Try `") + FERROX_BINARY + " --help' for more information\n";

// Each row pairs a command with its entire standard error. For example, "-b 2g" reports
// -2147483648 because the size wraps to 32 bits, and "-B k" reports 0 because no digits stand
// before the suffix.
TEST(startup, refuses_usage_errors_and_contradictions_with_status_one) {
    temp_dir dir;
    // This path sits inside a directory that doesn't exist, so opening it as the echo log fails
    // with ENOENT. The last row expects that path followed by the system's text for ENOENT.
    const std::string missing = dir.file("no-such-dir/log");
    // The row with "-l", "-h" and a file operand expects the -o message even though no -o is
    // given. Listening and connecting together make a relay, and a relay takes on output, which
    // refuses file operands.
    const refusal_case cases[] = {
        {{}, try_line},
        {{"-h", "a"}, try_line},
        {{"-b", "0", "--help"}, "invalid buffer size of 0, must be larger than 1 byte\n"},
        {{"-b", "2g", "-p", "1"},
         "invalid buffer size of -2147483648, must be larger than 1 byte\n"},
        {{"-B", "k", "-p", "1"}, "invalid buffer size of 0, must be larger than 1 byte\n"},
        {{"-l", "1", "-P", "2"},
         "you can not use --bind-port if you are not connecting, \njust use --port instead\n"},
        {{"-l", "1", "-o", "file"},
         "Error: when using the output (`-o') option files can not be supplied\n"},
        {{"-l", "1", "-h", "127.0.0.1:1", "file"},
         "Error: when using the output (`-o') option files can not be supplied\n"},
        {{"-l", "1", "-h", "127.0.0.1"},
         "a relay needs a port or path to connect to: give --host with :port, --port or "
         "--unix-host\n" +
             try_line},
        {{"-p", "1"},
         "--port alone neither listens nor connects: add --listen, --unix-listen, --host or "
         "--unix-host\n" +
             try_line},
        {{"-h", "127.0.0.1:1", "-e", missing}, missing + ": " + error_text(ENOENT) + "\n"},
    };
    // Every row runs with empty standard input and a 20 second deadline. The printed argument
    // vector labels any failing expectation with its row.
    for (const auto& c : cases) {
        const run_result result = run(dir, c.args, "", 20s);
        const std::string line = ::testing::PrintToString(c.args);
        // The status is only meaningful when the process ended by exiting rather than by a signal.
        EXPECT_TRUE(result.exit.exited) << line;
        EXPECT_EQ(result.exit.status, 1) << line;
        EXPECT_EQ(result.err, c.stderr_text) << line;
        EXPECT_EQ(result.out, "") << line;
    }
}

// The first line is getopt_long's own wording, so only the Try line at the end and the total of
// two lines are checked.
TEST(startup, getopt_diagnostics_are_followed_by_the_try_line) {
    temp_dir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-x", "-p", "1"}, {"-p"}, {"--quiet=1", "-p", "1"}}) {
        const run_result result = run(dir, args, "", 20s);
        const std::string line = ::testing::PrintToString(args);
        EXPECT_EQ(result.exit.status, 1) << line;
        // This guards the substr below. If standard error were shorter than the Try line, the
        // unsigned subtraction would wrap and substr would throw out_of_range.
        ASSERT_GE(result.err.size(), try_line.size()) << line;
        EXPECT_EQ(result.err.substr(result.err.size() - try_line.size()), try_line) << line;
        EXPECT_EQ(count_of(result.err, "\n"), 2U) << "one diagnostic line, then Try: " << line;
    }
}

TEST(startup, verbose_prints_the_buffer_size_line_even_when_quiet) {
    temp_dir dir;
    // Nothing listens on the port: the run ends at the connect, after the start-up lines.
    const int port = free_tcp_port();
    // With -v and -q together, the buffer size line must still appear. "4k" reads as 4 × 1024 =
    // 4096.
    const run_result result =
        run(dir, {"-v", "-q", "-b", "4k", "-h", "127.0.0.1:" + std::to_string(port)}, "", 20s);
    // rfind with a start of 0 is a starts-with test: the buffer line must be the very first output
    // on standard error.
    EXPECT_EQ(result.err.rfind("using 4096 byte buffer\n", 0), 0U) << result.err;
    // The connect fails because nothing listens on the free port. That failure gives the error
    // line and status 1.
    EXPECT_NE(result.err.find("error connecting socket\n"), std::string::npos);
    EXPECT_EQ(result.exit.status, 1);
}

// A row's arguments with "{port}" in any word replaced by the port's number.
std::vector<std::string> with_port(std::vector<std::string> args, int port) {
    for (std::string& word : args) {
        const auto at = word.find("{port}");
        if (at != std::string::npos) {
            word.replace(at, 6, port_text(port));
        }
    }
    return args;
}

// The refused text is quoted exactly as given, including an empty or space-led argument, and is
// followed by the Try line.
std::string bad_count(const std::string& text) {
    return "invalid number of connections: '" + text + "' (1 to 65535)\n" + try_line;
}

// These messages name the count 4 used by the rows. The last row shows that the message repeats
// the count as given, as in 65535.
const std::string needs_listener = "--max-conns 4 needs a listener (--listen or --unix-listen): "
                                   "a client has one peer at a time\n";
const std::string needs_continue =
    "--max-conns 4 needs --continue: without it a listener serves one peer and ends\n";
const std::string no_checksum = "--max-conns 4 can't go with --sum: one checksum over pairs that "
                                "interleave would differ from run to run\n";
const std::string echo_in_relay_only = "--max-conns 4 takes --echo only in a relay: elsewhere the "
                                       "peers would share standard input and output\n";
const std::string no_two_way = "--max-conns 4 can't make a two-way transfer: the peers would "
                               "share standard input and output\n";
const std::string no_standard_input = "--max-conns 4 can't send standard input: the peers would "
                                      "each get a part of it; name the files to send\n";
const std::string no_standard_output =
    "--max-conns 4 can't receive into standard output: the peers' bytes would mix there\n";

// Every refused count and every combination that more than one peer at a time rules out: the
// run ends at start with status 1 and its one reason, before it listens (no listening line,
// no socket file), connects (the test's servers, the target of every client and relay here,
// see no connection) or opens the echo log. A bad count is refused in a command that is
// accepted with a good one.
TEST(max_conns, refusals_end_at_start_with_their_reason_before_anything_listens_or_connects) {
    temp_dir dir;
    // Port 0 takes an ephemeral port. This server is the target of every TCP client and relay row,
    // so any connection it receives means a refusal came too late.
    const int server = listen_tcp(0);
    const std::string target = local_host(local_port(server));
    const std::string target_path = dir.file("target.sock");
    // This is the target of the rows that connect with -u, checked in the same way as the TCP
    // server.
    const int unix_server = listen_unix(target_path);
    const std::string socket_path = dir.file("listen.sock");
    const std::string echo_path = dir.file("echo.log");
    const std::string file = dir.file("file");
    write_file(file, "file operand\n");
    // The bad-count rows come first, in commands that would pass with a good count. A count with a
    // space, a sign, a suffix or no digits is refused just like one out of range.
    const refusal_case cases[] = {
        {{"-m", "0", "-c", "-l", "{port}", "-h", target}, bad_count("0")},
        {{"-m", "-1", "-c", "-l", "{port}", "-h", target}, bad_count("-1")},
        {{"-m", "65536", "-c", "-l", "{port}", "-h", target}, bad_count("65536")},
        {{"-m", "99999999999", "-c", "-l", "{port}", "-h", target}, bad_count("99999999999")},
        {{"-m", "x", "-c", "-l", "{port}", "-h", target}, bad_count("x")},
        {{"--max-conns=3x", "-c", "-l", "{port}", "-h", target}, bad_count("3x")},
        {{"--max-conns=", "-c", "-l", "{port}", "-h", target}, bad_count("")},
        {{"-m", "", "-c", "-l", "{port}", "-h", target}, bad_count("")},
        {{"-m", " 2", "-c", "-l", "{port}", "-h", target}, bad_count(" 2")},
        {{"-m", "0", "-c", "-l", "{port}", "-i", file}, bad_count("0")},
        // a client, with --continue or without
        {{"-m", "4", "-c", "-h", target}, needs_listener},
        {{"-m", "4", "-h", target, file}, needs_listener},
        {{"-m", "4", "-c", "-u", target_path, "-o"}, needs_listener},
        // a relay and a file server that would serve one peer and end
        {{"-m", "4", "-l", "{port}", "-h", target}, needs_continue},
        {{"-m", "4", "-l", "{port}", "-i", file}, needs_continue},
        {{"-m", "4", "-l", "{port}", file}, needs_continue},
        {{"-m", "4", "-c", "-s", "-l", "{port}", "-h", target}, no_checksum},
        {{"-m", "4", "-c", "-s", "-U", socket_path, "-i", file}, no_checksum},
        {{"-m", "4", "-c", "-l", "{port}", "-e", echo_path}, echo_in_relay_only},
        {{"-m", "4", "-c", "-U", socket_path, "-e", echo_path, "-i"}, echo_in_relay_only},
        {{"-m", "4", "-c", "-l", "{port}", "-i", "-o"}, no_two_way},
        {{"-m", "4", "-c", "-l", "{port}", "-i"}, no_standard_input},
        {{"-m", "4", "-c", "-U", socket_path, "-i"}, no_standard_input},
        {{"-m", "4", "-c", "-l", "{port}"}, no_standard_output},
        {{"-m", "4", "-c", "-l", "{port}", "-o"}, no_standard_output},
        {{"-m", "4", "-c", "-U", socket_path}, no_standard_output},
        {{"--max-conns", "65535", "-c", "-l", "{port}"},
         "--max-conns 65535 can't receive into standard output: the peers' bytes would mix "
         "there\n"},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh free port. No row is expected to listen on it.
        const int port = free_tcp_port();
        const std::vector<std::string> args = with_port(c.args, port);
        // Standard input holds data, so that the rows about standard input have something to send
        // if they went ahead.
        const run_result result = run(dir, args, "standard input\n", 20s);
        const std::string line = ::testing::PrintToString(args);
        EXPECT_TRUE(result.exit.exited) << line;
        EXPECT_EQ(result.exit.status, 1) << line;
        EXPECT_EQ(result.err, c.stderr_text) << line;
        EXPECT_EQ(result.out, "") << line;
        for (const int listening : {server, unix_server}) {
            // A zero deadline only takes a connection already queued, so -1 means nothing
            // connected during the row.
            const int peer = accept_with_deadline(listening, 0s);
            EXPECT_EQ(peer, -1) << "a connection came from " << line;
            if (peer >= 0) {
                close(peer);
            }
        }
        for (const std::string& path : {socket_path, echo_path}) {
            // A nonzero result from access with F_OK means the file doesn't exist.
            EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " made by " << line;
            unlink(path.c_str());  // so that the next row is judged by itself
        }
    }
    close(server);
    close(unix_server);
}

struct single_peer_case {
    std::vector<std::string> args;  // "{port}": ferrox's listening port, or the test's server's
    // When true, ferrox listens and the test connects to it. When false, the test's server listens
    // and ferrox connects to it.
    bool ferrox_listens;
    std::string peer_gets;  // what the test's peer receives; ferrox's standard input
    std::string out;        // standard output at the end
    std::string err_holds;  // a line that standard error holds
};

// -m 1 changes nothing, also where more than one peer is refused: each of these runs one
// transfer, from its peer's bytes ("from the peer") and its standard input, as without -m.
TEST(max_conns, one_changes_nothing_where_more_are_refused) {
    temp_dir dir;
    const std::string from_peer = "from the peer\n";
    const std::string input = "standard input\n";
    const std::string echo_path = dir.file("echo.log");
    // from_peer is 14 bytes, so this is "14 bytes written to stdout".
    const std::string received = std::to_string(from_peer.size()) + " bytes written to stdout";
    // The checksum row expects the Adler-32 of the peer's bytes. "transfered" is spelled as the
    // program prints it.
    const single_peer_case cases[] = {
        {{"-m", "1", "-l", "{port}", "-o"}, true, "", from_peer, received},
        {{"--max-conns=1", "-s", "-l", "{port}"},
         true,
         "",
         from_peer,
         "checksum: " + std::to_string(zlib_adler32(from_peer)) + "\n"},
        {{"-m", "1", "-l", "{port}", "-i", "-o"}, true, input, from_peer, "bytes transfered"},
        {{"-m", "1", "-l", "{port}", "-e", echo_path}, true, input, from_peer, "bytes transfered"},
        {{"-m", "1", "-h", "127.0.0.1:{port}"}, false, input, "", "bytes written to 127.0.0.1"},
    };
    for (const auto& c : cases) {
        // A test server is made only when ferrox connects. Otherwise ferrox listens on a free
        // port.
        int server = -1;
        int port = 0;
        if (!c.ferrox_listens) {
            server = listen_tcp(0);
            port = local_port(server);
        } else {
            port = free_tcp_port();
        }
        const std::vector<std::string> args = with_port(c.args, port);
        const std::string line = ::testing::PrintToString(args);
        spawn_options options;
        // An empty peer_gets still feeds input to ferrox. The peer then receiving nothing shows
        // that standard input was not sent without -i.
        options.stdin_data = c.peer_gets.empty() ? input : c.peer_gets;
        process ferrox = spawn(dir, args, options);
        // The test connects only after the listening line. Connecting earlier could race the bind
        // and be refused.
        if (c.ferrox_listens) {
            ASSERT_TRUE(ferrox.wait_for_err("listening on")) << line << ferrox.err();
        }
        const int peer = c.ferrox_listens ? connect_tcp(port) : accept_with_deadline(server);
        ASSERT_GE(peer, 0) << line;
        if (c.ferrox_listens) {
            send_all(peer, from_peer);
            // Shutting down the write side marks the end of the peer's bytes, so ferrox's receive
            // ends and it can finish its transfer.
            shutdown(peer, SHUT_WR);
        }
        // This reads until ferrox closes its side or 20 seconds pass.
        EXPECT_EQ(receive_all(peer, 20s), c.peer_gets) << line;
        close(peer);
        const exit_result result = ferrox.wait(20s);
        EXPECT_TRUE(result.exited) << line;
        EXPECT_EQ(result.status, 0) << line << ferrox.err();
        EXPECT_EQ(ferrox.out(), c.out) << line;
        EXPECT_NE(ferrox.err().find(c.err_holds), std::string::npos) << line << ferrox.err();
        // The test server is closed on each row so that the next row starts without a leftover
        // listener.
        if (server >= 0) {
            close(server);
        }
    }
    // Only the -e row writes the log. It holds standard input after "L: " and the peer's bytes
    // after "H: ".
    const std::string log = read_file(echo_path);
    EXPECT_NE(log.find("L: " + input), std::string::npos) << log;
    EXPECT_NE(log.find("H: " + from_peer), std::string::npos) << log;
}

// The largest count is accepted wherever no standard stream is shared: a relay and a file
// server, over TCP and over a socket file. Each listens and waits for peers (none come), and
// is ended by SIGTERM, which removes its socket file.
TEST(max_conns, the_largest_count_listens_as_a_relay_or_a_file_server) {
    temp_dir dir;
    // Nobody connects to ferrox in these rows, so this relay target must never see a connection
    // either.
    const int server = listen_tcp(0);
    const std::string target = local_host(local_port(server));
    const std::string socket_path = dir.file("listen.sock");
    const std::string file = dir.file("file");
    write_file(file, "file operand\n");
    // The -m 2 relay names a socket file that doesn't exist and still listens. The check at the
    // end of the test shows that no onward connection is made when no peer comes.
    const std::vector<std::vector<std::string>> cases = {
        {"-m", "65535", "-c", "-l", "{port}", "-h", target},
        {"--max-conns=65535", "-c", "-l", "{port}", "-i", file, file},
        {"-m", "65535", "-c", "-l", "{port}", file},  // the files imply -i
        {"-m", "2", "-c", "-U", socket_path, "-u", dir.file("absent.sock")},
        {"-m", "65535", "-c", "-U", socket_path, "-i", file},
    };
    for (const auto& c : cases) {
        // Rows without "{port}" pass through unchanged.
        const std::vector<std::string> args = with_port(c, free_tcp_port());
        const std::string line = ::testing::PrintToString(args);
        process ferrox = spawn(dir, args);
        ASSERT_TRUE(ferrox.wait_for_err("listening on")) << line << ferrox.err();
        // Still running after 200ms means ferrox is waiting for peers rather than having refused
        // at start.
        EXPECT_FALSE(ferrox.ended_within(200ms)) << line << ferrox.err();
        // SIGTERM ends the run. The result then holds the signal instead of an exit status.
        ferrox.signal(SIGTERM);
        const exit_result result = ferrox.wait(20s);
        EXPECT_FALSE(result.exited) << line << ferrox.err();
        EXPECT_EQ(result.signal, SIGTERM) << line;
        // No text mentioning max-conns may appear, so the count raised neither a refusal nor a
        // warning.
        EXPECT_EQ(ferrox.err().find("max-conns"), std::string::npos) << line << ferrox.err();
        // For the socket-file rows, this shows that SIGTERM removed the file. For the TCP rows,
        // the file was never made.
        EXPECT_NE(access(socket_path.c_str(), F_OK), 0) << line;
    }
    // A zero deadline checks only for a connection already queued.
    EXPECT_EQ(accept_with_deadline(server, 0s), -1) << "no peer came, so no onward connection";
    close(server);
}

}  // namespace
