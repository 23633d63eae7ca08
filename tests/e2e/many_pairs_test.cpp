// SPDX-License-Identifier: BSD-2-Clause
// A listener that serves many peers at once (--max-conns): a relay carries every pair's two
// streams whole and apart from the others', passes each half-close on, stops accepting at
// its limit, keeps one pair's reset, timeout or failed onward connect to that pair, and
// keeps a busy pair from holding up a quiet one; Ctrl-C closes every pair with its summary;
// a low descriptor limit is met by serving fewer at once; a file server gives every
// downloader every file; and every line about a pair carries its number.
#include "harness.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <new>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace e2e;
using clock_type = std::chrono::steady_clock;

enum class transport { tcp, unix_domain };

std::string name_of(transport over) {
    return over == transport::tcp ? "tcp" : "unix";
}

void PrintTo(transport over, std::ostream* out) {
    *out << name_of(over);
}

std::string transport_name(const ::testing::TestParamInfo<transport>& info) {
    return name_of(info.param);
}

// A relay in front of a server that the test plays, over TCP or socket files. The server's
// queue is long: the relay makes its onward connections in a burst.
struct relay_setup {
    transport over;
    int server = -1;  // the test's listening socket behind the relay
    std::string server_address;
    std::string relay_address;  // a port or a socket file
};

relay_setup prepare_relay(const temp_dir& dir, transport over) {
    relay_setup setup{over, -1, {}, {}};
    if (over == transport::tcp) {
        const int server_port = free_tcp_port();
        setup.server = listen_tcp(server_port, 512);
        setup.server_address = port_text(server_port);
        setup.relay_address = port_text(free_tcp_port());
    } else {
        setup.server_address = dir.file("server.sock");
        setup.server = listen_unix(setup.server_address, 512);
        setup.relay_address = dir.file("relay.sock");
    }
    return setup;
}

// ferrox's arguments for the relay: `options`, then where it listens and where it connects.
std::vector<std::string> relay_command(const relay_setup& setup, std::vector<std::string> options) {
    if (setup.over == transport::tcp) {
        options.insert(options.end(),
                       {"-l", setup.relay_address, "-h", "127.0.0.1:" + setup.server_address});
    } else {
        options.insert(options.end(), {"-U", setup.relay_address, "-u", setup.server_address});
    }
    return options;
}

int connect_client(const relay_setup& setup) {
    return setup.over == transport::tcp ? connect_tcp(std::stoi(setup.relay_address))
                                        : connect_unix(setup.relay_address);
}

// A client connected through the relay and the onward connection the server took for it.
relay_connections open_pair(const relay_setup& setup, seconds limit = 10s) {
    const int client = connect_client(setup);
    return {client, client < 0 ? -1 : accept_with_deadline(setup.server, limit)};
}

// Whether ferrox got as far as listening; its standard error otherwise (a usage error,
// say).
::testing::AssertionResult started_listening(const process& ferrox) {
    if (ferrox.wait_for_err("listening on")) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "ferrox did not start listening:\n" << ferrox.err();
}

// Every descriptor the test opened, closed when the test ends however it ends.
struct descriptors {
    std::vector<int> fds;
    descriptors() = default;
    descriptors(const descriptors&) = delete;
    descriptors& operator=(const descriptors&) = delete;
    ~descriptors() {
        for (const int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
};

void close_all(descriptors& open) {
    for (int& fd : open.fds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

// Takes a descriptor out of `open`'s keeping: the caller closes it, or has.
void forget(descriptors& open, int fd) {
    std::replace(open.fds.begin(), open.fds.end(), fd, -1);
}

// The first bytes each client sends: they tell the server which client an onward connection
// belongs to, whatever order the relay made them in.
constexpr std::size_t tag_size = 9;

std::string tag_of(int client) {
    char text[tag_size + 1];
    std::snprintf(text, sizeof text, "pair%04d\n", client);
    return text;
}

// Accepts `count` onward connections and reads each one's tag: the server's ends, by client;
// -1 for those that didn't come before the deadline.
std::vector<int> take_tagged(int server, int count, seconds limit) {
    std::vector<int> by_client(static_cast<std::size_t>(count), -1);
    const auto deadline = clock_type::now() + limit;
    for (int taken = 0; taken < count; ++taken) {
        const int fd = accept_with_deadline(server, deadline - clock_type::now());
        if (fd < 0) {
            break;
        }
        const std::string tag = receive_exactly(fd, tag_size, deadline - clock_type::now());
        const int client =
            tag.size() == tag_size && tag.rfind("pair", 0) == 0 ? std::atoi(tag.c_str() + 4) : -1;
        if (client < 0 || client >= count || by_client[static_cast<std::size_t>(client)] >= 0) {
            close(fd);
            continue;
        }
        by_client[static_cast<std::size_t>(client)] = fd;
    }
    return by_client;
}

// The lines of a standard error text that match none of `forms` (whole lines, as regular
// expressions): a line without its pair's number, one split by another's output, a stray
// progress dot.
std::vector<std::string> lines_of_no_form(const std::string& err,
                                          const std::vector<std::string>& forms) {
    std::vector<std::regex> patterns;
    for (const std::string& form : forms) {
        patterns.emplace_back(form);
    }
    std::vector<std::string> strays;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (std::none_of(patterns.begin(), patterns.end(), [&](const std::regex& pattern) {
                return std::regex_match(line, pattern);
            })) {
            strays.push_back(line);
        }
    }
    if (!err.empty() && err.back() != '\n') {
        strays.emplace_back("(no line end at the end)");
    }
    return strays;
}

// Where the first match of `pattern` starts in `text`; npos where there is none.
std::size_t position_of(const std::string& text, const std::string& pattern) {
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(pattern))) {
        return std::string::npos;
    }
    return static_cast<std::size_t>(found.position(0));
}

// How many lines of `text` match `form` whole.
std::size_t lines_matching(const std::string& text, const std::string& form) {
    const std::regex pattern(form);
    std::istringstream lines(text);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        count += std::regex_match(line, pattern) ? 1 : 0;
    }
    return count;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// What a relay prints about one pair, without the pair's number, as regular expressions.
std::vector<std::string> pair_line_forms(transport over) {
    std::vector<std::string> forms = {
        // (a pair over within the clock's resolution has no rate to speak of: "inf")
        R"([0-9]+ bytes transfered in [0-9]+\.[0-9]{2} seconds \(([0-9]+\.[0-9]{2}|inf) K/s\))",
        R"(using [0-9]+ byte socket (send|recv) buffer)",
    };
    if (over == transport::tcp) {
        forms.insert(forms.end(),
                     {R"(connection from 127\.0\.0\.1 on port [0-9]+\.)",
                      R"(connected to 127\.0\.0\.1 \(127\.0\.0\.1\) on port [0-9]+\.)"});
    } else {
        forms.insert(forms.end(), {R"(connection from unix:.*\.)", R"(connected to unix:.*\.)"});
    }
    return forms;
}

// What a relay prints about its pairs, each line after its pair's number, and about the
// whole run.
std::vector<std::string> relay_line_forms(transport over) {
    std::vector<std::string> forms = {
        R"(using [0-9]+ byte buffer)",
        "interupted\\.",
        over == transport::tcp ? R"(listening on 0\.0\.0\.0 port [0-9]+\.)"
                               : R"(listening on unix:.*\.)",
    };
    for (const std::string& form : pair_line_forms(over)) {
        forms.push_back("#[0-9]+ " + form);
    }
    return forms;
}

// A relay pair's summary: the bytes it carried both ways.
std::optional<summary_numbers> relay_summary(const std::string& err, int pair) {
    return find_summary(pair_lines(err, pair), "bytes transfered in");
}

bool has_relay_summaries(const process& ferrox, int first, int last) {
    const std::string err = ferrox.err();
    for (int pair = first; pair <= last; ++pair) {
        if (!relay_summary(err, pair)) {
            return false;
        }
    }
    return true;
}

// Ends a run that serves many peers as its user would, with Ctrl-C.
exit_result interrupt(process& ferrox) {
    ferrox.signal(SIGINT);
    return ferrox.wait(20s);
}

using many_pairs = ::testing::TestWithParam<transport>;

// 200 clients at once through one relay, each with 64 KiB of its own each way: half of the
// clients end their side first and the server goes on sending after that end arrived, the
// other half the other way round. Every peer gets exactly the other's bytes and then its end;
// each pair's summary counts its own bytes.
TEST_P(many_pairs, two_hundred_at_once_each_get_exactly_the_others_bytes_and_end) {
    constexpr int pairs = 200;
    constexpr std::size_t size = 64 << 10;
    temp_dir dir;
    const relay_setup setup = prepare_relay(dir, GetParam());
    descriptors open;
    open.add(setup.server);
    process relay = spawn(dir, relay_command(setup, {"-c", "-m", std::to_string(pairs)}));
    ASSERT_TRUE(started_listening(relay));

    std::vector<int> far;
    std::thread taker([&] { far = take_tagged(setup.server, pairs, 60s); });
    std::vector<int> clients;
    for (int client = 0; client < pairs; ++client) {
        clients.push_back(open.add(connect_client(setup)));
        if (clients.back() < 0) {
            break;
        }
        send_all(clients.back(), tag_of(client));
    }
    taker.join();
    for (const int fd : far) {
        open.add(fd);
    }
    ASSERT_TRUE(clients.back() >= 0) << "client " << clients.size() - 1 << " couldn't connect";
    ASSERT_EQ(std::count(far.begin(), far.end(), -1), 0) << "onward connections that didn't come:\n"
                                                         << relay.err();

    std::vector<stream_end> ends;
    std::vector<std::string> up, down;
    for (int pair = 0; pair < pairs; ++pair) {
        const auto at = static_cast<std::size_t>(pair);
        up.push_back(random_bytes(size, static_cast<std::uint32_t>(2 * pair + 1000)));
        down.push_back(random_bytes(size, static_cast<std::uint32_t>(2 * pair + 1001)));
        const bool client_ends_first = pair % 2 == 0;
        stream_end client;
        client.fd = clients[at];
        client.to_send = up.back();
        client.waits_for_peer_end = !client_ends_first;
        stream_end server;
        server.fd = far[at];
        server.to_send = down.back();
        server.waits_for_peer_end = client_ends_first;
        ends.push_back(client);
        ends.push_back(server);
    }
    EXPECT_TRUE(drive_streams(ends, 120s)) << "some streams hadn't ended at the deadline";

    std::string wrong;
    for (int pair = 0; pair < pairs; ++pair) {
        const auto at = static_cast<std::size_t>(pair);
        const stream_end& client = ends[2 * at];
        const stream_end& server = ends[2 * at + 1];
        if (!(server.received == up[at]) || !server.peer_ended || server.error != 0) {
            wrong += "client " + std::to_string(pair) +
                     " to server: " + std::to_string(server.received.size()) + " bytes, " +
                     (server.peer_ended ? "ended" : "no end") + ", error " +
                     std::to_string(server.error) + "\n";
        }
        if (!(client.received == down[at]) || !client.peer_ended || client.error != 0) {
            wrong += "server to client " + std::to_string(pair) + ": " +
                     std::to_string(client.received.size()) + " bytes, " +
                     (client.peer_ended ? "ended" : "no end") + ", error " +
                     std::to_string(client.error) + "\n";
        }
    }
    EXPECT_EQ(wrong, "");
    close_all(open);

    EXPECT_TRUE(wait_until([&] { return has_relay_summaries(relay, 1, pairs); }, 30s))
        << relay.err();
    const exit_result result = interrupt(relay);
    EXPECT_TRUE(result.exited && result.status == 0) << relay.err();
    const std::string err = relay.err();
    // each pair carried its client's tag and both payloads
    for (int pair = 1; pair <= pairs; ++pair) {
        const auto summary = relay_summary(err, pair);
        EXPECT_TRUE(summary && summary->bytes == static_cast<long>(tag_size + 2 * size))
            << "pair " << pair << ": " << pair_lines(err, pair);
    }
    EXPECT_FALSE(relay_summary(err, pairs + 1).has_value());
    EXPECT_EQ(count_of(err, "connection from"), static_cast<std::size_t>(pairs));
    EXPECT_EQ(joined(lines_of_no_form(err, relay_line_forms(GetParam()))), "");
}

INSTANTIATE_TEST_SUITE_P(over, many_pairs,
                         ::testing::Values(transport::tcp, transport::unix_domain), transport_name);

// One byte each way through a pair, from its client and back: the pair is open and carries.
::testing::AssertionResult round_trip(const relay_connections& pair, char byte = 'x') {
    const std::string there(1, byte);
    const std::string back(1, static_cast<char>(byte + 1));
    send_all(pair.client, there);
    if (receive_exactly(pair.far, 1, 10s) != there) {
        return ::testing::AssertionFailure() << "the client's byte didn't reach the server";
    }
    send_all(pair.far, back);
    if (receive_exactly(pair.client, 1, 10s) != back) {
        return ::testing::AssertionFailure() << "the server's byte didn't reach the client";
    }
    return ::testing::AssertionSuccess();
}

using pair_limit = ::testing::TestWithParam<transport>;

// At its limit of two open pairs the relay accepts no third peer: the third client's
// connect completes into the listening queue, but the server behind sees no third
// connection while the first two are open, and both go on carrying. When the first pair
// ends, the third peer is accepted, connected onward and carried, and its lines come after
// the first pair's summary.
TEST_P(pair_limit, a_third_peer_waits_in_the_queue_until_one_of_two_pairs_ends) {
    temp_dir dir;
    const relay_setup setup = prepare_relay(dir, GetParam());
    descriptors open;
    open.add(setup.server);
    process relay = spawn(dir, relay_command(setup, {"-c", "-m", "2"}));
    ASSERT_TRUE(started_listening(relay));
    const relay_connections first = open_pair(setup);
    const relay_connections second = open_pair(setup);
    open.add(first.client);
    open.add(first.far);
    open.add(second.client);
    open.add(second.far);
    ASSERT_GE(first.far, 0) << relay.err();
    ASSERT_GE(second.far, 0) << "the second peer wasn't served beside the first\n" << relay.err();
    EXPECT_TRUE(round_trip(first));
    EXPECT_TRUE(round_trip(second));

    const int third = open.add(connect_client(setup));
    ASSERT_GE(third, 0) << "the third peer's connect didn't complete into the queue";
    send_all(third, "third");
    EXPECT_EQ(open.add(accept_with_deadline(setup.server, 1s)), -1)
        << "the relay connected onward for a third peer while two pairs were open";
    EXPECT_EQ(relay.err().find("#3 "), std::string::npos) << relay.err();
    EXPECT_TRUE(round_trip(first, 'a'));
    EXPECT_TRUE(round_trip(second, 'b'));

    shutdown(first.client, SHUT_WR);
    EXPECT_EQ(receive_all(first.far, 10s), "");  // the client's end, passed on
    shutdown(first.far, SHUT_WR);
    EXPECT_EQ(receive_all(first.client, 10s), "");
    const int third_far = open.add(accept_with_deadline(setup.server, 10s));
    ASSERT_GE(third_far, 0) << "the third peer wasn't served once the first pair ended\n"
                            << relay.err();
    EXPECT_EQ(receive_exactly(third_far, 5, 10s), "third");
    send_all(third_far, "served");
    EXPECT_EQ(receive_exactly(third, 6, 10s), "served");
    EXPECT_TRUE(round_trip(second, 'c'));

    close_all(open);
    EXPECT_TRUE(wait_until([&] { return has_relay_summaries(relay, 1, 3); }, 20s)) << relay.err();
    const exit_result result = interrupt(relay);
    EXPECT_TRUE(result.exited && result.status == 0) << relay.err();
    const std::string err = relay.err();
    const auto first_summary = position_of(err, "#1 [0-9]+ bytes transfered in");
    const auto third_accepted = position_of(err, "#3 connection from");
    EXPECT_TRUE(first_summary != std::string::npos && third_accepted != std::string::npos &&
                first_summary < third_accepted)
        << "the third peer was accepted before the first pair ended:\n"
        << err;
}

INSTANTIATE_TEST_SUITE_P(over, pair_limit,
                         ::testing::Values(transport::tcp, transport::unix_domain), transport_name);

// Both peers of each pair send `size` bytes of their own and end their side, the client first
// in one pair, the server first in the next; true when each got exactly the other's bytes
// and its end.
::testing::AssertionResult exchange_whole(const std::vector<relay_connections>& pairs,
                                          std::size_t size, std::uint32_t seed) {
    std::vector<stream_end> ends;
    for (std::size_t at = 0; at < pairs.size(); ++at) {
        stream_end client;
        client.fd = pairs[at].client;
        client.to_send = random_bytes(size, seed + static_cast<std::uint32_t>(2 * at));
        client.waits_for_peer_end = at % 2 == 1;
        stream_end server;
        server.fd = pairs[at].far;
        server.to_send = random_bytes(size, seed + static_cast<std::uint32_t>(2 * at + 1));
        server.waits_for_peer_end = at % 2 == 0;
        ends.push_back(client);
        ends.push_back(server);
    }
    const bool in_time = drive_streams(ends, 60s);
    auto failure = ::testing::AssertionFailure();
    bool whole = in_time;
    if (!in_time) {
        failure << "streams still open at the deadline\n";
    }
    for (std::size_t at = 0; at < ends.size(); ++at) {
        const stream_end& end = ends[at];
        const stream_end& peer = ends[at % 2 == 0 ? at + 1 : at - 1];
        if (!(end.received == peer.to_send) || !end.peer_ended || end.error != 0) {
            whole = false;
            failure << (at % 2 == 0 ? "client" : "server") << " of pair " << at / 2 << " got "
                    << end.received.size() << " of " << peer.to_send.size() << " bytes, "
                    << (end.peer_ended ? "then the end" : "no end") << ", error " << end.error
                    << "\n";
        }
    }
    return whole ? ::testing::AssertionSuccess() : failure;
}

// What happens to the middle one of three pairs while the other two go on.
enum class mishap { client_resets, goes_idle, onward_connect_fails };

struct isolation_case {
    std::string name;
    mishap what;
    std::vector<std::string> options;  // besides -c -m 3
    std::string victims_line;          // among the lines about pair 2
    int status;                        // the run's, ended by Ctrl-C afterwards
};

void PrintTo(const isolation_case& row, std::ostream* out) {
    *out << row.name;
}

class isolation : public ::testing::TestWithParam<isolation_case> {};

// Round trips of one byte on every pair in turn, every 50 ms until `stop`: pairs that stay
// busy across another pair's mishap. Counts the rounds and the trips that failed.
void keep_moving(const std::vector<relay_connections>& pairs, const std::atomic<bool>& stop,
                 std::atomic<int>& rounds, std::atomic<int>& failures) {
    while (!stop) {
        for (const relay_connections& pair : pairs) {
            if (!round_trip(pair)) {
                ++failures;
            }
        }
        ++rounds;
        std::this_thread::sleep_for(50ms);
    }
}

// Pairs 1 and 3 are open around pair 2's mishap and trade a byte each way every 50 ms
// through it: a reset from pair 2's client reaches its server, and pair 2 alone is cut by
// the idle timeout, or alone fails its onward connect (the server had stopped listening; it
// listens again for pair 3). Pairs 1 and 3 go on afterwards, carry 256 KiB each way whole and
// end with nothing but their connection lines and summaries; pair 2's own line tells what
// happened to it, and the run's status is what that makes it.
TEST_P(isolation, one_pairs_mishap_leaves_the_others_whole) {
    const isolation_case& row = GetParam();
    temp_dir dir;
    relay_setup setup = prepare_relay(dir, transport::tcp);
    const int server_port = std::stoi(setup.server_address);
    descriptors open;
    open.add(setup.server);
    std::vector<std::string> options = {"-c", "-m", "3"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    process relay = spawn(dir, relay_command(setup, options));
    ASSERT_TRUE(started_listening(relay));
    const relay_connections first = open_pair(setup);
    open.add(first.client);
    open.add(first.far);
    ASSERT_GE(first.far, 0) << relay.err();

    relay_connections victim{-1, -1};
    if (row.what == mishap::onward_connect_fails) {
        forget(open, setup.server);
        close(setup.server);
        victim.client = open.add(connect_client(setup));
        ASSERT_GE(victim.client, 0);
        const stream_seen cut = read_to_the_end(victim.client, 10s);
        EXPECT_TRUE(cut.ended && cut.error == ECONNRESET)
            << "the peer whose onward connect failed saw " << (cut.ended ? "an end" : "nothing")
            << ", error " << cut.error;
        EXPECT_TRUE(relay.wait_for_err("#2 connect: ")) << relay.err();
        setup.server = open.add(listen_tcp(server_port, 512));
    } else {
        victim = open_pair(setup);
        open.add(victim.client);
        open.add(victim.far);
        ASSERT_GE(victim.far, 0) << relay.err();
    }
    const relay_connections third = open_pair(setup);
    open.add(third.client);
    open.add(third.far);
    ASSERT_GE(third.far, 0) << "the relay stopped serving after pair 2's mishap\n" << relay.err();

    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::atomic<int> failures{0};
    std::thread bystanders(keep_moving, std::vector<relay_connections>{first, third},
                           std::cref(stop), std::ref(rounds), std::ref(failures));
    switch (row.what) {
    case mishap::client_resets: {
        send_all(victim.client, "some bytes, then a reset");
        EXPECT_EQ(receive_exactly(victim.far, 24, 10s), "some bytes, then a reset");
        forget(open, victim.client);
        close_with_a_reset(victim.client);
        const stream_seen seen = read_to_the_end(victim.far, 10s);
        EXPECT_TRUE(seen.ended && seen.error == ECONNRESET)
            << "the client's reset didn't reach its server: " << (seen.ended ? "an end" : "nothing")
            << ", error " << seen.error;
        break;
    }
    case mishap::goes_idle: {
        const stream_seen at_server = read_to_the_end(victim.far, 10s);
        const stream_seen at_client = read_to_the_end(victim.client, 10s);
        EXPECT_TRUE(at_server.ended && at_client.ended) << "the idle pair wasn't cut";
        break;
    }
    case mishap::onward_connect_fails: break;  // it came as the pair began
    }
    const int rounds_at_mishap = rounds;
    EXPECT_TRUE(wait_until([&] { return rounds >= rounds_at_mishap + 10 || failures > 0; }, 20s));
    stop = true;
    bystanders.join();
    EXPECT_EQ(failures.load(), 0) << "round trips of pairs 1 and 3 that failed\n" << relay.err();
    EXPECT_TRUE(exchange_whole({first, third}, 256 << 10, 400));

    close_all(open);
    EXPECT_TRUE(wait_until(
        [&] { return has_relay_summaries(relay, 1, 1) && has_relay_summaries(relay, 3, 3); }, 20s))
        << relay.err();
    const exit_result result = interrupt(relay);
    EXPECT_TRUE(result.exited && result.status == row.status) << relay.err();
    const std::string err = relay.err();
    EXPECT_NE(pair_lines(err, 2).find(row.victims_line), std::string::npos) << err;
    for (const int bystander : {1, 3}) {
        EXPECT_EQ(
            joined(lines_of_no_form(pair_lines(err, bystander), pair_line_forms(transport::tcp))),
            "")
            << "pair " << bystander;
        EXPECT_EQ(count_of(pair_lines(err, bystander), "\n"), 3U) << "pair " << bystander << ":\n"
                                                                  << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    mishaps, isolation,
    ::testing::Values(
        isolation_case{"client_resets", mishap::client_resets, {}, error_text(ECONNRESET), 1},
        isolation_case{"goes_idle", mishap::goes_idle, {"-t", "1"}, "timeout\n", 0},
        isolation_case{"onward_connect_fails",
                       mishap::onward_connect_fails,
                       {},
                       "connect: " + error_text(ECONNREFUSED) + "\n",
                       1}),
    [](const ::testing::TestParamInfo<isolation_case>& info) { return info.param.name; });

// Round trips of one byte from a pair's client to its server and back, in microseconds;
// fewer than `count` where one failed.
std::vector<double> round_trip_times(const relay_connections& pair, int count) {
    std::vector<double> times;
    for (int trip = 0; trip < count; ++trip) {
        const auto start = clock_type::now();
        if (!round_trip(pair)) {
            break;
        }
        times.push_back(
            std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    return times;
}

double percentile_99(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times.empty() ? 0 : times[times.size() * 99 / 100];
}

// A process of its own streams through `pair` both ways as fast as it can, at a low
// priority (nice 10): the relay and the test's round trips come first for the two cores, so
// that the test measures how the relay shares its loop, not how the machine shares its cores;
// at the lowest priority the stream all but stopped on a machine busy with other work. It
// counts the bytes that arrived at either end in `moved` and stops after two minutes at the
// most, or when the test ends.
process stream_flat_out(const relay_connections& pair, std::atomic<std::uint64_t>* moved) {
    process streamer;
    streamer.pid = fork();
    if (streamer.pid != 0) {
        return streamer;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    static_cast<void>(nice(10));
    const std::string block = random_bytes(256 << 10, 500);
    std::vector<char> scratch(256 << 10);
    pollfd watches[2] = {{pair.client, POLLIN | POLLOUT, 0}, {pair.far, POLLIN | POLLOUT, 0}};
    const auto deadline = clock_type::now() + 120s;
    while (clock_type::now() < deadline) {
        if (poll(watches, 2, 1000) < 0) {
            _exit(1);
        }
        for (pollfd& watch : watches) {
            if ((watch.revents & POLLOUT) != 0) {
                static_cast<void>(
                    send(watch.fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
            }
            if ((watch.revents & POLLIN) != 0) {
                const ssize_t n = recv(watch.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
                if (n == 0) {
                    _exit(1);
                }
                if (n > 0) {
                    *moved += static_cast<std::uint64_t>(n);
                }
            }
        }
    }
    _exit(0);
}

// A pair that trades one byte at a time waits for the relay no longer while another pair
// streams flat out both ways than while nothing else moves: the 99th percentile of 2000 round
// trips stays below ten times what it was with the other pair quiet (a relay that moves one
// pair's stream until it runs dry before it looks at the others holds each byte for many
// chunks). Both measurements are the same test's, on the same machine. Labelled slow, which
// keeps it from the quick command's tests running beside it: what it times is how the
// relay shares its loop, not how the machine shares its two cores.
TEST(pair_fairness, a_streaming_pair_leaves_a_one_byte_round_trip_within_ten_times_its_quiet_time) {
    temp_dir dir;
    const relay_setup setup = prepare_relay(dir, transport::tcp);
    descriptors open;
    open.add(setup.server);
    process relay = spawn(dir, relay_command(setup, {"-c", "-m", "2", "-B", "4194304"}));
    ASSERT_TRUE(started_listening(relay));
    const relay_connections quiet = open_pair(setup);
    const relay_connections busy = open_pair(setup);
    for (const int fd : {quiet.client, quiet.far, busy.client, busy.far}) {
        open.add(fd);
    }
    ASSERT_GE(quiet.far, 0) << relay.err();
    ASSERT_GE(busy.far, 0) << relay.err();
    constexpr int trips = 2000;
    static_cast<void>(round_trip_times(quiet, 200));  // the first few warm the caches up
    const std::vector<double> alone = round_trip_times(quiet, trips);
    ASSERT_EQ(alone.size(), static_cast<std::size_t>(trips)) << relay.err();

    void* shared = mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* moved = new (shared) std::atomic<std::uint64_t>(0);
    process streamer = stream_flat_out(busy, moved);
    ASSERT_GT(streamer.pid, 0);
    EXPECT_TRUE(wait_until([&] { return *moved >= (8U << 20); }, 20s))
        << "the busy pair didn't stream: " << *moved << " bytes";
    // The round trips count only while the stream went on beside them: on a machine busy
    // with other work the streaming process, at its lower priority, may get no processor
    // for a while, and then it is timed again (a relay that starved the stream would starve
    // it every time). A 99th percentile over the limit is timed again too: on two cores
    // shared with the stream, the test and other work, a few round trips may wait for the
    // scheduler rather than the relay. A relay that serves one pair until it would block
    // holds the quiet pair's bytes for the whole stream every time, and fails all three.
    std::vector<double> beside_a_stream;
    std::uint64_t moved_during = 0;
    const double quiet_p99 = percentile_99(alone);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint64_t moved_before = *moved;
        beside_a_stream = round_trip_times(quiet, trips);
        moved_during = *moved - moved_before;
        const bool timed = beside_a_stream.size() == static_cast<std::size_t>(trips);
        if (!timed ||
            (moved_during >= (1U << 20) && percentile_99(beside_a_stream) < 10 * quiet_p99)) {
            break;
        }
    }
    streamer.signal(SIGKILL);
    streamer.wait(10s);
    munmap(shared, sizeof(std::atomic<std::uint64_t>));

    ASSERT_EQ(beside_a_stream.size(), static_cast<std::size_t>(trips)) << relay.err();
    EXPECT_GE(moved_during, 1U << 20) << "the busy pair hardly moved while the quiet one was timed";
    const double loaded_p99 = percentile_99(beside_a_stream);
    EXPECT_LT(loaded_p99, 10 * quiet_p99)
        << "99th percentile of a one-byte round trip: " << quiet_p99 << " us alone, " << loaded_p99
        << " us beside a pair streaming flat out (" << moved_during << " bytes meanwhile)";
    close_all(open);
    const exit_result result = interrupt(relay);
    EXPECT_TRUE(result.exited) << relay.err();
}

// Ctrl-C while three pairs are open on a UNIX-domain listener, a relay's or a file server's
// whose downloaders don't read: the run ends within a second (and a little for a loaded
// machine), says "interupted." once, gives each pair its summary under its number, ends with
// status 0, removes its socket file, and every peer sees its stream end.
TEST(many_pairs_interrupt, ctrl_c_closes_three_open_pairs_with_their_summaries_within_a_second) {
    const struct {
        std::string name;
        bool relay;
        std::string summary_form;
    } cases[] = {
        {"a relay", true, "bytes transfered in"},
        {"a file server", false, "bytes written to"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        temp_dir dir;
        const std::string path = dir.file("ferrox.sock");
        const std::string server_path = dir.file("server.sock");
        const std::string file = dir.file("big");
        descriptors open;
        std::vector<std::string> args = {"-U", path, "-c", "-m", "3"};
        if (row.relay) {
            open.add(listen_unix(server_path));
            args.insert(args.end(), {"-u", server_path});
        } else {
            write_file(file, random_bytes(8 << 20, 600));
            args.insert(args.end(), {"-i", file});
        }
        process ferrox = spawn(dir, args);
        ASSERT_TRUE(started_listening(ferrox));
        std::vector<int> peers;
        for (int pair = 0; pair < 3; ++pair) {
            const int client = open.add(connect_unix(path));
            ASSERT_GE(client, 0);
            peers.push_back(client);
            if (row.relay) {
                const int far = open.add(accept_with_deadline(open.fds.front()));
                ASSERT_GE(far, 0) << ferrox.err();
                peers.push_back(far);
                EXPECT_TRUE(round_trip({client, far}));
            } else {
                EXPECT_TRUE(wait_until_writer_held_up(client))
                    << "no file came to downloader " << pair;
            }
        }
        ASSERT_TRUE(ferrox.wait_for_err("#3 connection from")) << ferrox.err();
        ferrox.signal(SIGINT);
        EXPECT_TRUE(ferrox.ended_within(1300ms)) << "still running 1.3 s after Ctrl-C";
        const exit_result result = ferrox.wait(20s);
        EXPECT_TRUE(result.exited && result.status == 0) << ferrox.err();
        const std::string err = ferrox.err();
        EXPECT_EQ(count_of(err, "interupted."), 1U) << err;
        EXPECT_NE(err.find("\ninterupted.\n"), std::string::npos) << err;
        for (int pair = 1; pair <= 3; ++pair) {
            EXPECT_TRUE(find_summary(pair_lines(err, pair), row.summary_form))
                << "no summary for pair " << pair << ":\n"
                << err;
        }
        EXPECT_EQ(pair_lines(err, 4), "");
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file was left behind";
        for (const int peer : peers) {
            EXPECT_TRUE(read_to_the_end(peer, 10s).ended) << "a peer's stream didn't end";
        }
    }
}

// The numbers of a line, as written in it.
std::vector<std::string> numbers_in(const std::string& line) {
    std::vector<std::string> numbers;
    const std::regex number("[0-9]+");
    for (auto at = std::sregex_iterator(line.begin(), line.end(), number);
         at != std::sregex_iterator(); ++at) {
        numbers.push_back(at->str());
    }
    return numbers;
}

// Whether a line that isn't about one pair, nor the listening line, names `count`.
bool says_how_many_fit(const std::string& err, int count) {
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind('#', 0) == 0 || line.rfind("listening on", 0) == 0) {
            continue;
        }
        const std::vector<std::string> numbers = numbers_in(line);
        if (std::find(numbers.begin(), numbers.end(), std::to_string(count)) != numbers.end()) {
            return true;
        }
    }
    return false;
}

// Under a descriptor limit of 32, soft and hard, a relay asked for 20 pairs can't have them:
// it says how many fit and serves that many at once, the rest waiting in the queue; it
// doesn't spin while they wait (under half a second of processor time in two seconds); and
// as pairs end, the waiting peers are served in turn until all 20 were, none of them failed
// for want of a descriptor.
TEST(pair_descriptors, a_low_limit_serves_as_many_pairs_as_fit_and_the_rest_in_turn) {
    constexpr int peers = 20;
    temp_dir dir;
    const relay_setup setup = prepare_relay(dir, transport::tcp);
    descriptors open;
    open.add(setup.server);
    spawn_options shell;
    shell.program = "/bin/sh";
    std::vector<std::string> args = {"-c", "ulimit -n 32 && exec \"$0\" \"$@\"", FERROX_BINARY};
    const std::vector<std::string> relay =
        relay_command(setup, {"-c", "-m", std::to_string(peers)});
    args.insert(args.end(), relay.begin(), relay.end());
    process ferrox = spawn(dir, args, shell);
    ASSERT_TRUE(started_listening(ferrox));
    std::vector<int> clients;
    for (int client = 0; client < peers; ++client) {
        clients.push_back(open.add(connect_client(setup)));
        ASSERT_GE(clients.back(), 0);
        send_all(clients.back(), tag_of(client));
    }
    std::vector<int> served;
    for (int fd = 0; fd >= 0 && served.size() < static_cast<std::size_t>(peers);) {
        fd = open.add(accept_with_deadline(setup.server, 1s));
        if (fd >= 0) {
            served.push_back(fd);
        }
    }
    const int at_once = static_cast<int>(served.size());
    ASSERT_GE(at_once, 1) << ferrox.err();
    EXPECT_LT(at_once, peers) << "all 20 pairs open under a limit of 32 descriptors?";
    EXPECT_TRUE(says_how_many_fit(ferrox.err(), at_once))
        << at_once << " pairs were served at once:\n"
        << ferrox.err();

    const double cpu_before = cpu_seconds(ferrox.pid);
    std::this_thread::sleep_for(2s);
    const double cpu_used = cpu_seconds(ferrox.pid) - cpu_before;
    EXPECT_LT(cpu_used, 0.5) << "processor seconds used in 2 s while peers waited";

    int finished = 0;
    int accepted = at_once;
    std::vector<bool> seen(static_cast<std::size_t>(peers), false);
    for (std::size_t next = 0; next < served.size(); ++next) {
        const int far = served[next];
        const std::string tag = receive_exactly(far, tag_size, 10s);
        const int client = tag.rfind("pair", 0) == 0 ? std::atoi(tag.c_str() + 4) : -1;
        ASSERT_TRUE(client >= 0 && client < peers && !seen[static_cast<std::size_t>(client)])
            << "a stray first line: " << tag;
        seen[static_cast<std::size_t>(client)] = true;
        const int near = clients[static_cast<std::size_t>(client)];
        send_all(far, "served " + tag);
        EXPECT_EQ(receive_exactly(near, tag_size + 7, 10s), "served " + tag);
        forget(open, near);
        forget(open, far);
        close(near);
        close(far);
        ++finished;
        if (accepted < peers) {
            const int another = open.add(accept_with_deadline(setup.server, 10s));
            ASSERT_GE(another, 0) << "a waiting peer wasn't served after " << finished
                                  << " pairs ended\n"
                                  << ferrox.err();
            served.push_back(another);
            ++accepted;
        }
    }
    EXPECT_EQ(finished, peers);
    close_all(open);
    EXPECT_TRUE(wait_until([&] { return has_relay_summaries(ferrox, 1, peers); }, 20s))
        << ferrox.err();
    const exit_result result = interrupt(ferrox);
    EXPECT_TRUE(result.exited && result.status == 0) << ferrox.err();
    EXPECT_EQ(ferrox.err().find(error_text(EMFILE)), std::string::npos) << ferrox.err();
}

// A file server's downloaders, each reading what comes until the end, all at once.
std::vector<stream_end> downloaders(const std::vector<int>& fds) {
    std::vector<stream_end> ends;
    for (const int fd : fds) {
        stream_end end;
        end.fd = fd;
        end.shuts_down = false;
        ends.push_back(end);
    }
    return ends;
}

// 50 downloaders at once from `-m 64` with two file operands: all are taken before any of
// them reads, and each gets the bytes of the first file then the second, whole, and its end; each
// pair's lines say each file was sent in full and count the pair's own bytes.
TEST(file_server, fifty_downloaders_at_once_each_get_every_file_in_order) {
    constexpr int peers = 50;
    temp_dir dir;
    const std::string first = dir.file("first.bin");
    const std::string second = dir.file("second.bin");
    const std::string first_data = random_bytes(1 << 20, 700);
    const std::string second_data = random_bytes(300 << 10, 701);
    write_file(first, first_data);
    write_file(second, second_data);
    const int port = free_tcp_port();
    process server =
        spawn(dir, {"-l", port_text(port), "-c", "-m", "64", "-B", "65536", "-i", first, second});
    ASSERT_TRUE(started_listening(server));
    descriptors open;
    for (int peer = 0; peer < peers; ++peer) {
        ASSERT_GE(open.add(connect_tcp(port)), 0);
    }
    // None has read yet, and with the server's socket buffers at 64 KiB the kernel can't take
    // the first file in for one: a server that served them one at a time would still be at
    // its first.
    EXPECT_TRUE(server.wait_for_err("#" + std::to_string(peers) + " connection from"))
        << "the downloaders weren't all taken at once:\n"
        << server.err();
    std::vector<stream_end> ends = downloaders(open.fds);
    EXPECT_TRUE(drive_streams(ends, 120s)) << "downloads still open at the deadline";
    const std::string both = first_data + second_data;
    std::string wrong;
    for (std::size_t peer = 0; peer < ends.size(); ++peer) {
        if (!(ends[peer].received == both) || !ends[peer].peer_ended || ends[peer].error != 0) {
            wrong += "downloader " + std::to_string(peer) + ": " +
                     std::to_string(ends[peer].received.size()) + " bytes, error " +
                     std::to_string(ends[peer].error) + "\n";
        }
    }
    EXPECT_EQ(wrong, "");
    close_all(open);
    const auto summaries = [&] {
        for (int pair = 1; pair <= peers; ++pair) {
            if (!find_summary(pair_lines(server.err(), pair), "bytes written to")) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(wait_until(summaries, 20s)) << server.err();
    const exit_result result = interrupt(server);
    EXPECT_TRUE(result.exited && result.status == 0) << server.err();
    const std::string err = server.err();
    for (int pair = 1; pair <= peers; ++pair) {
        const std::string lines = pair_lines(err, pair);
        const auto first_done = lines.find("sending file " + first + " done.\n");
        const auto second_done = lines.find("sending file " + second + " done.\n");
        EXPECT_TRUE(first_done != std::string::npos && second_done != std::string::npos &&
                    first_done < second_done)
            << "pair " << pair << ":\n"
            << lines;
        const auto summary = find_summary(lines, "bytes written to");
        EXPECT_TRUE(summary && summary->bytes == static_cast<long>(both.size()))
            << "pair " << pair << ":\n"
            << lines;
    }
}

// A downloader that never reads (its tiny window holds the file server's bytes back) is cut
// by `-t 1`: it sees a reset, or its stream end short. A downloader that comes after it
// meanwhile gets the whole file before that cut: the stalled one holds up no one.
TEST(file_server, a_stalled_downloader_is_cut_by_the_timeout_and_holds_up_no_one) {
    temp_dir dir;
    const std::string file = dir.file("big.bin");
    // more than the kernel's buffers between the two hold
    const std::string data = random_bytes(8 << 20, 702);
    write_file(file, data);
    const int port = free_tcp_port();
    process server = spawn(dir, {"-l", port_text(port), "-c", "-m", "4", "-t", "1", "-i", file});
    ASSERT_TRUE(started_listening(server));
    descriptors open;
    const int stalled = open.add(connect_tcp_with_a_tiny_window(port));
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(server.wait_for_err("#1 connection from")) << server.err();
    const int later = open.add(connect_tcp(port));
    ASSERT_GE(later, 0);
    const stream_seen whole = read_to_the_end(later, 20s);
    const bool stalled_cut_first = server.err().find("#1 timeout") != std::string::npos;
    EXPECT_TRUE(whole.data == data && whole.ended && whole.error == 0)
        << "the later downloader got " << whole.data.size() << " bytes, error " << whole.error;
    EXPECT_FALSE(stalled_cut_first) << "the later downloader waited for the stalled one's cut";
    EXPECT_TRUE(server.wait_for_err("#1 timeout", 10s)) << server.err();
    const stream_seen cut = read_to_the_end(stalled, 20s);
    EXPECT_TRUE(cut.ended && (cut.error == ECONNRESET || cut.data.size() < data.size()))
        << "the stalled downloader got " << cut.data.size() << " bytes, error " << cut.error;
    close_all(open);
    const exit_result result = interrupt(server);
    EXPECT_TRUE(result.exited) << server.err();
    const auto summary = find_summary(pair_lines(server.err(), 2), "bytes written to");
    EXPECT_TRUE(summary && summary->bytes == static_cast<long>(data.size())) << server.err();
}

// Two pairs at once under -v, each moving 1 MiB each way: every line about a pair begins
// with its number, each whole (none split by the other's output, no progress dots), and the
// whole run's lines have none; each pair has its one connection line each way and its
// summary of its own bytes.
TEST(pair_numbers, every_line_about_a_pair_starts_with_its_number_and_stays_whole) {
    temp_dir dir;
    const relay_setup setup = prepare_relay(dir, transport::tcp);
    descriptors open;
    open.add(setup.server);
    process relay = spawn(dir, relay_command(setup, {"-v", "-c", "-m", "2"}));
    ASSERT_TRUE(started_listening(relay));
    const relay_connections first = open_pair(setup);
    const relay_connections second = open_pair(setup);
    for (const int fd : {first.client, first.far, second.client, second.far}) {
        open.add(fd);
    }
    ASSERT_GE(first.far, 0) << relay.err();
    ASSERT_GE(second.far, 0) << relay.err();
    EXPECT_TRUE(exchange_whole({first, second}, 1 << 20, 800));
    close_all(open);
    EXPECT_TRUE(wait_until([&] { return has_relay_summaries(relay, 1, 2); }, 20s)) << relay.err();
    const exit_result result = interrupt(relay);
    EXPECT_TRUE(result.exited && result.status == 0) << relay.err();
    const std::string err = relay.err();
    EXPECT_EQ(joined(lines_of_no_form(err, relay_line_forms(transport::tcp))), "") << err;
    for (int pair = 1; pair <= 2; ++pair) {
        const std::string lines = pair_lines(err, pair);
        EXPECT_EQ(count_of(lines, "connection from"), 1U) << lines;
        EXPECT_EQ(count_of(lines, "connected to"), 1U) << lines;
        const auto summary = relay_summary(err, pair);
        EXPECT_TRUE(summary && summary->bytes == 2L << 20) << lines;
    }
    EXPECT_EQ(pair_lines(err, 3), "");
    EXPECT_EQ(lines_matching(err, "using [0-9]+ byte buffer"), 1U)
        << "the buffer size line, once for the run:\n"
        << err;
}

// A relay's echo log with two pairs: each record carries its pair's number, and neither
// pair's record is split by the other's.
TEST(pair_numbers, echo_records_are_labelled_with_their_pairs_number) {
    temp_dir dir;
    const relay_setup setup = prepare_relay(dir, transport::tcp);
    descriptors open;
    open.add(setup.server);
    const std::string log = dir.file("echo.log");
    process relay = spawn(dir, relay_command(setup, {"-c", "-m", "2", "-e", log}));
    ASSERT_TRUE(started_listening(relay));
    const relay_connections first = open_pair(setup);
    const relay_connections second = open_pair(setup);
    for (const int fd : {first.client, first.far, second.client, second.far}) {
        open.add(fd);
    }
    ASSERT_GE(first.far, 0) << relay.err();
    ASSERT_GE(second.far, 0) << relay.err();
    const std::pair<relay_connections, std::string> pairs[] = {{first, "one"}, {second, "two"}};
    for (const auto& [pair, word] : pairs) {
        send_all(pair.client, word + "\n");
        EXPECT_EQ(receive_exactly(pair.far, word.size() + 1), word + "\n");
        send_all(pair.far, "answer " + word + "\n");
        EXPECT_EQ(receive_exactly(pair.client, word.size() + 8), "answer " + word + "\n");
    }
    close_all(open);
    EXPECT_TRUE(wait_until([&] { return has_relay_summaries(relay, 1, 2); }, 20s)) << relay.err();
    const exit_result result = interrupt(relay);
    EXPECT_TRUE(result.exited && result.status == 0) << relay.err();
    const std::string records = read_file(log);
    for (const std::string expected :
         {"L#1: one\n", "H#1: answer one\n", "L#2: two\n", "H#2: answer two\n"}) {
        EXPECT_NE(records.find(expected), std::string::npos) << expected << " in:\n" << records;
    }
    EXPECT_EQ(records.find("L: "), std::string::npos) << records;
    EXPECT_EQ(records.find("H: "), std::string::npos) << records;
}

}  // namespace
