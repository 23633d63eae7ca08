// SPDX-License-Identifier: BSD-2-Clause
// Real clients and servers through a relay that serves many peers at once: curl fetching in
// parallel from python3's http.server over keep-alive connections, git cloning over its
// dumb HTTP protocol with its own parallel requests, and several OpenSSH sessions at once.
// Each gets its bytes whole, and the relay's lines show the pairs open side by side.
#include "harness.hpp"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace e2e;

// A program the test runs to its end (git, ssh-keygen, curl), found on the PATH, with
// `environment` added to its own.
run_result run_tool(const temp_dir& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment = {}, seconds limit = 60s) {
    spawn_options options;
    options.program = "/usr/bin/env";
    options.environment = environment;
    process tool = spawn(dir, args, options);
    run_result result;
    result.exit = tool.wait(limit);
    result.out = tool.out();
    result.err = tool.err();
    return result;
}

::testing::AssertionResult succeeded(const run_result& result) {
    if (result.exit.exited && result.exit.status == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "status " << result.exit.status << ", signal " << result.exit.signal << ":\n"
           << result.err;
}

// python3's http.server on 127.0.0.1 serving `site`, speaking HTTP/1.1 so that its clients
// keep their connections for request after request.
process start_web_server(const temp_dir& dir, const std::string& site, int port) {
    spawn_options python;
    python.program = "/usr/bin/env";
    return spawn(dir,
                 {"python3", "-m", "http.server", port_text(port), "--bind", "127.0.0.1",
                  "--protocol", "HTTP/1.1", "--directory", site},
                 python);
}

// A relay from `relay_port` to `server_port` on 127.0.0.1, eight pairs at once.
process start_many_relay(const temp_dir& dir, int relay_port, int server_port) {
    return spawn(dir,
                 {"-c", "-m", "8", "-l", port_text(relay_port), "-h", local_host(server_port)});
}

::testing::AssertionResult started_listening(const process& ferrox) {
    if (ferrox.wait_for_err("listening on")) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "ferrox did not start listening:\n" << ferrox.err();
}

std::size_t position_of(const std::string& text, const std::string& pattern) {
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(pattern))) {
        return std::string::npos;
    }
    return static_cast<std::size_t>(found.position(0));
}

// Whether the relay's second pair began before its first ended: the pairs were open side by
// side.
::testing::AssertionResult pairs_overlapped(const std::string& err) {
    const auto second_began = position_of(err, "#2 connection from");
    const auto first_ended = position_of(err, "#1 [0-9]+ bytes transfered in");
    if (second_began != std::string::npos &&
        (first_ended == std::string::npos || second_began < first_ended)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no second pair while the first was open:\n" << err;
}

// Ends the relay with Ctrl-C, as its user would: status 0, every pair ended without a fault.
::testing::AssertionResult ends_cleanly(process& relay) {
    relay.signal(SIGINT);
    const exit_result result = relay.wait(20s);
    if (result.exited && result.status == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "status " << result.status << ", signal " << result.signal << ":\n"
           << relay.err();
}

// Proxies from the environment would take curl's and git's requests elsewhere.
const std::vector<std::string> no_proxy = {
    "http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=",
    "all_proxy=",  "ALL_PROXY=",  "no_proxy=*"};

// curl fetches twelve files through the relay, up to six at once over connections that
// python3's http.server keeps open: every file arrives byte for byte, and the relay served
// pairs side by side.
TEST(many_pairs_real_peers, curl_fetches_twelve_files_six_at_a_time_each_whole) {
    if (lacks_program("python3") || lacks_program("curl")) {
        return;
    }
    temp_dir dir;
    const std::string site = dir.file("site");
    ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
    std::vector<std::string> files;
    std::vector<std::string> args = {
        "curl", "--silent", "--show-error", "--fail", "--parallel", "--parallel-max", "6"};
    const int server_port = free_tcp_port();
    const int relay_port = free_tcp_port();
    for (int file = 0; file < 12; ++file) {
        const std::string name = "file-" + std::to_string(file) + ".bin";
        files.push_back(random_bytes(static_cast<std::size_t>(file + 1) * 97'000,
                                     static_cast<std::uint32_t>(900 + file)));
        write_file(site + "/" + name, files.back());
        args.insert(args.end(), {"-o", dir.file("got-" + name),
                                 "http://127.0.0.1:" + port_text(relay_port) + "/" + name});
    }
    process server = start_web_server(dir, site, server_port);
    ASSERT_TRUE(wait_tcp_listening(server_port, 30s)) << server.err();
    process relay = start_many_relay(dir, relay_port, server_port);
    ASSERT_TRUE(started_listening(relay));

    const run_result curl = run_tool(dir, args, no_proxy);
    EXPECT_TRUE(succeeded(curl));
    for (int file = 0; file < 12; ++file) {
        const std::string got = read_file(dir.file("got-file-" + std::to_string(file) + ".bin"));
        EXPECT_TRUE(got == files[static_cast<std::size_t>(file)])
            << "file " << file << ": " << got.size() << " bytes of "
            << files[static_cast<std::size_t>(file)].size();
    }
    EXPECT_TRUE(pairs_overlapped(relay.err()));
    EXPECT_TRUE(ends_cleanly(relay));
    server.signal(SIGKILL);
}

// git clones a repository over its dumb HTTP protocol (a bare repository whose objects lie
// loose, served as plain files by python3's http.server), through the relay with git's
// defaults, which fetch several objects at once: the clone has the same history, its files
// are byte for byte the originals, and git's own check of every object passes.
TEST(many_pairs_real_peers, git_clones_over_dumb_http_whole) {
    if (lacks_program("python3") || lacks_program("git")) {
        return;
    }
    temp_dir dir;
    std::vector<std::string> git_environment = {"HOME=" + dir.path,
                                                "GIT_CONFIG_NOSYSTEM=1",
                                                "GIT_TERMINAL_PROMPT=0",
                                                "GIT_AUTHOR_NAME=ferrox",
                                                "GIT_AUTHOR_EMAIL=ferrox@localhost",
                                                "GIT_COMMITTER_NAME=ferrox",
                                                "GIT_COMMITTER_EMAIL=ferrox@localhost"};
    git_environment.insert(git_environment.end(), no_proxy.begin(), no_proxy.end());
    const auto git = [&](const std::vector<std::string>& words) {
        std::vector<std::string> args = {"git"};
        args.insert(args.end(), words.begin(), words.end());
        return run_tool(dir, args, git_environment);
    };
    const std::string source = dir.file("source");
    const std::string site = dir.file("site");
    ASSERT_TRUE(succeeded(git({"init", "-q", source})));
    const std::string big = random_bytes(2 << 20, 950);
    write_file(source + "/big.bin", big);
    for (int round = 0; round < 2; ++round) {
        for (int file = 0; file < 30; ++file) {
            write_file(source + "/text-" + std::to_string(file) + ".txt",
                       "round " + std::to_string(round) + " of file " + std::to_string(file) +
                           "\n");
        }
        ASSERT_TRUE(succeeded(git({"-C", source, "add", "-A"})));
        ASSERT_TRUE(succeeded(git({"-C", source, "commit", "-q", "-m", "round"})));
    }
    ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
    const std::string bare = site + "/repo.git";
    ASSERT_TRUE(succeeded(git({"clone", "-q", "--bare", source, bare})));
    ASSERT_TRUE(succeeded(git({"-C", bare, "update-server-info"})));

    const int server_port = free_tcp_port();
    const int relay_port = free_tcp_port();
    process server = start_web_server(dir, site, server_port);
    ASSERT_TRUE(wait_tcp_listening(server_port, 30s)) << server.err();
    process relay = start_many_relay(dir, relay_port, server_port);
    ASSERT_TRUE(started_listening(relay));

    const std::string clone = dir.file("clone");
    EXPECT_TRUE(succeeded(
        git({"clone", "-q", "http://127.0.0.1:" + port_text(relay_port) + "/repo.git", clone})));
    const run_result original_head = git({"-C", source, "rev-parse", "HEAD"});
    const run_result cloned_head = git({"-C", clone, "rev-parse", "HEAD"});
    EXPECT_EQ(cloned_head.out, original_head.out);
    EXPECT_TRUE(read_file(clone + "/big.bin") == big);
    EXPECT_EQ(read_file(clone + "/text-29.txt"), "round 1 of file 29\n");
    EXPECT_TRUE(succeeded(git({"-C", clone, "fsck", "--full", "--strict"})));
    EXPECT_TRUE(pairs_overlapped(relay.err()));
    EXPECT_TRUE(ends_cleanly(relay));
    server.signal(SIGKILL);
}

// An OpenSSH server on 127.0.0.1 with a configuration, host key and authorized key of the
// test's own. Run by root it needs its privilege separation directory, which the system's
// service makes only when it starts: the test gives it one in a mount namespace of its own
// (a tmpfs on /run that no other process sees) rather than touch the system's. Run by
// another user it needs none, and lets in only that user, who is the test's.
process start_ssh_server(const temp_dir& dir, int port) {
    const std::string config = dir.file("sshd_config");
    write_file(config, "Port " + port_text(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                           dir.file("host_key") + "\nAuthorizedKeysFile " +
                           dir.file("authorized_keys") +
                           "\nStrictModes no\nPidFile none\nUsePAM no\n"
                           "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                           "PermitRootLogin prohibit-password\nMaxStartups 20\nLogLevel ERROR\n");
    spawn_options options;
    options.program = "/usr/bin/env";
    if (geteuid() != 0) {
        return spawn(dir, {"/usr/sbin/sshd", "-D", "-e", "-f", config}, options);
    }
    return spawn(dir,
                 {"unshare", "--mount", "sh", "-c",
                  "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
                  "exec /usr/sbin/sshd -D -e -f \"$0\"",
                  config},
                 options);
}

// Whether the user that an OpenSSH server run by root drops to before it lets a client in
// ("sshd") exists in this user namespace. In one that maps root alone, as the offline test
// run's (unshare -rn) does, it doesn't, and that server can't take a session.
bool privilege_separation_user_mapped() {
    const passwd* user = getpwnam("sshd");
    if (user == nullptr) {
        return false;
    }
    std::istringstream map(read_file("/proc/self/uid_map"));
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    while (map >> inside >> outside >> count) {
        if (user->pw_uid >= inside && user->pw_uid - inside < count) {
            return true;
        }
    }
    return false;
}

// Four ssh sessions at once through the relay, each running cat on the server: each gets
// back its own megabyte, byte for byte, and the relay carried them side by side.
TEST(many_pairs_real_peers, four_ssh_sessions_at_once_each_get_their_bytes_back) {
    if (lacks_program("/usr/sbin/sshd") || lacks_program("ssh") || lacks_program("ssh-keygen") ||
        lacks_program("unshare")) {
        return;
    }
    if (geteuid() == 0 && !privilege_separation_user_mapped()) {
        // what this namespace is, not a check that couldn't run: the skip stands under CI
        GTEST_SKIP() << "no privilege separation user (sshd) in this user namespace (the "
                        "offline run's maps root alone): an OpenSSH server run by root here "
                        "can't take a session";
    }
    temp_dir dir;
    for (const char* key : {"host_key", "user_key"}) {
        ASSERT_TRUE(succeeded(
            run_tool(dir, {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file(key)})));
    }
    write_file(dir.file("authorized_keys"), read_file(dir.file("user_key.pub")));
    const int server_port = free_tcp_port();
    const int relay_port = free_tcp_port();
    process server = start_ssh_server(dir, server_port);
    if (!wait_tcp_listening(server_port, 20s)) {
        const std::string why = server.err();
        if (geteuid() == 0 && why.find("mount") != std::string::npos) {
            GTEST_SKIP() << "no mount namespace can be made here for the server's privilege "
                            "separation directory, and the test won't make one on the system: "
                         << why;
        }
        FAIL() << "the ssh server didn't start:\n" << why;
    }
    process relay = start_many_relay(dir, relay_port, server_port);
    ASSERT_TRUE(started_listening(relay));

    std::vector<std::string> sent;
    std::vector<std::unique_ptr<process>> sessions;
    for (int session = 0; session < 4; ++session) {
        sent.push_back(random_bytes(1 << 20, static_cast<std::uint32_t>(960 + session)));
        spawn_options options;
        options.program = "/usr/bin/env";
        options.stdin_data = sent.back();
        sessions.emplace_back(
            new process(spawn(dir,
                              {"ssh", "-F", "/dev/null", "-i", dir.file("user_key"), "-o",
                               "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o",
                               "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                               "LogLevel=ERROR", "-p", port_text(relay_port), "127.0.0.1", "cat"},
                              options)));
    }
    for (std::size_t session = 0; session < sessions.size(); ++session) {
        process& ssh = *sessions[session];
        const exit_result ended = ssh.wait(60s);
        EXPECT_TRUE(ended.exited && ended.status == 0)
            << "session " << session << ": status " << ended.status << "\n"
            << ssh.err();
        const std::string back = ssh.out();
        EXPECT_TRUE(back == sent[session])
            << "session " << session << ": " << back.size() << " bytes back";
    }
    EXPECT_TRUE(pairs_overlapped(relay.err()));
    EXPECT_TRUE(ends_cleanly(relay));
    server.signal(SIGTERM);
    server.wait(10s);
}

}  // namespace
