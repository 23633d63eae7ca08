// SPDX-License-Identifier: BSD-2-Clause
// The load of bench/many_pairs.sh: one process drives many connections through a relay on
// 127.0.0.1 with epoll, and one serves them behind it. Every server greets each connection it
// accepts with one byte, so a client knows a pair is open end to end when that byte comes
// through; clients open their pairs a few at a time (a listen backlog of 5, socat's, must not
// overflow, which would cost a second per dropped handshake), and only then start the clock.
//
//   many_pairs_client serve discard|echo PORT  discard every byte (recv MSG_TRUNC, no copy), or
//                                             send every byte back; runs until killed
//   many_pairs_client bulk PORT PAIRS BYTES [PID]
//                                             each pair sends BYTES, half-closes and waits for
//                                             the other end; prints the seconds from the first
//                                             byte to the last close, and with PID the CPU
//                                             seconds of PID and its children meanwhile, and
//                                             their memory (as `mem`) with half the bytes sent
//   many_pairs_client pingpong PORT PAIRS ROUNDS
//                                             every pair at once, one byte there and back ROUNDS
//                                             times; prints the median and p99 round trip in us
//   many_pairs_client hold PORT PAIRS          opens PAIRS pairs, prints "ready", and on SIGTERM
//                                             prints how many of them had been closed
//   many_pairs_client cpu PID                  CPU seconds (user + system) of PID, its reaped
//                                             children and its live descendants
//   many_pairs_client mem PID                  VmHWM of PID and the Pss of PID and its live
//                                             descendants summed, in KiB
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t chunk = std::size_t{256} << 10;
constexpr int connects_in_flight = 4;
constexpr int stall_ms = 20000;  // no event for this long: the relay lost a pair
constexpr char greeting = 'g';

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "many_pairs_client: %s\n", what);
    std::exit(1);
}

double now_seconds() {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
}

sockaddr_in loopback(const char* port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void watch(int epoll, int fd, std::uint32_t events, std::uint32_t key, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.u32 = key;
    if (epoll_ctl(epoll, operation, fd, &event) != 0) {
        die("epoll_ctl");
    }
}

int wait_events(int epoll, std::vector<epoll_event>& events) {
    for (;;) {
        const int ready =
            epoll_wait(epoll, events.data(), static_cast<int>(events.size()), stall_ms);
        if (ready > 0) {
            return ready;
        }
        if (ready == 0) {
            fail("no event for 20 seconds");
        }
        if (errno != EINTR) {
            die("epoll_wait");
        }
    }
}

// ---- /proc: CPU and memory of a relay and the processes it forked (socat's) ----

std::vector<long> child_pids(long pid) {
    std::vector<long> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return children;
    }
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream list(tasks + "/" + entry->d_name + "/children");
        long child = 0;
        while (list >> child) {
            children.push_back(child);
        }
    }
    closedir(directory);
    return children;
}

// utime + stime + cutime + cstime of one process, in clock ticks (0 once it is gone).
long long own_ticks(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return 0;
    }
    // the fields after the command's ")": state is field 3, utime 14 .. cstime 17
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int number = 3; number <= 17 && fields >> field; ++number) {
        if (number >= 14) {
            ticks += std::atoll(field.c_str());
        }
    }
    return ticks;
}

long long tree_ticks(long pid) {
    long long ticks = own_ticks(pid);
    for (const long child : child_pids(pid)) {
        ticks += tree_ticks(child);
    }
    return ticks;
}

double tree_cpu_seconds(long pid) {
    return static_cast<double>(tree_ticks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long status_kib(long pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + key.size());
        }
    }
    return 0;
}

long tree_pss_kib(long pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    long kib = 0;
    while (std::getline(rollup, line)) {
        if (line.rfind("Pss:", 0) == 0) {
            kib = std::atol(line.c_str() + 4);
            break;
        }
    }
    for (const long child : child_pids(pid)) {
        kib += tree_pss_kib(child);
    }
    return kib;
}

std::string memory_line(long pid) {
    return std::to_string(status_kib(pid, "VmHWM:")) + " " + std::to_string(tree_pss_kib(pid));
}

// A forking relay's children end a moment after their pair: their CPU counts once reaped.
void wait_for_children_to_end(long pid) {
    for (int tries = 0; tries < 300 && !child_pids(pid).empty(); ++tries) {
        usleep(10000);
    }
}

// ---- servers ----

int listening(const char* port) {
    const sockaddr_in address = loopback(port);
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    if (server < 0 || setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(server, SOMAXCONN) != 0) {
        die("listen");
    }
    return server;
}

void accept_all(int epoll, int server) {
    for (;;) {
        const int connection = accept4(server, nullptr, nullptr, SOCK_NONBLOCK);
        if (connection < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {
                return;
            }
            die("accept");
        }
        const int one = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (write(connection, &greeting, 1) != 1) {
            close(connection);
            continue;
        }
        watch(epoll, connection, EPOLLIN, static_cast<std::uint32_t>(connection), EPOLL_CTL_ADD);
    }
}

// Sends back what came, waiting for room if the peer reads slowly.
bool echo_back(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = send(fd, data, length, MSG_NOSIGNAL);
        if (written < 0 && errno == EAGAIN) {
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, stall_ms);
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

[[noreturn]] void serve(bool echo, const char* port) {
    const int server = listening(port);
    const int epoll = epoll_create1(0);
    watch(epoll, server, EPOLLIN, static_cast<std::uint32_t>(server), EPOLL_CTL_ADD);
    std::vector<char> buffer(std::size_t{1} << 20);
    std::vector<epoll_event> events(1024);
    for (;;) {
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < ready; ++i) {
            const int fd = static_cast<int>(events[i].data.u32);
            if (fd == server) {
                accept_all(epoll, server);
                continue;
            }
            // MSG_TRUNC on TCP drops the bytes without copying them out
            const ssize_t got = echo ? read(fd, buffer.data(), 65536)
                                     : recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (got <= 0 ||
                (echo && !echo_back(fd, buffer.data(), static_cast<std::size_t>(got)))) {
                close(fd);  // the end of a pair (or a reset): epoll forgets it
            }
        }
    }
}

// ---- clients ----

struct pair_state {
    int fd = -1;
    std::uint64_t to_send = 0;
    int rounds_left = 0;
    double sent_at = 0;
    bool done = false;
};

// Opens `count` pairs through the relay on `port`, at most a few waiting for their greeting
// at once; each is open end to end when it returns.
std::vector<pair_state> open_pairs(const char* port, int count) {
    const sockaddr_in address = loopback(port);
    const int epoll = epoll_create1(0);
    std::vector<pair_state> pairs(static_cast<std::size_t>(count));
    std::vector<epoll_event> events(connects_in_flight);
    int started = 0;
    int in_flight = 0;
    while (started < count || in_flight > 0) {
        for (; in_flight < connects_in_flight && started < count; ++started, ++in_flight) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                die("socket");
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                errno != EINPROGRESS) {
                die("connect");
            }
            pairs[static_cast<std::size_t>(started)].fd = fd;
            watch(epoll, fd, EPOLLIN, static_cast<std::uint32_t>(started), EPOLL_CTL_ADD);
        }
        const int ready = wait_events(epoll, events);
        for (int i = 0; i < ready; ++i) {
            const int fd = pairs[events[i].data.u32].fd;
            char byte = 0;
            if (read(fd, &byte, 1) != 1 || byte != greeting) {
                std::fprintf(stderr, "many_pairs_client: pair %u of %d: ", events[i].data.u32 + 1,
                             count);
                fail("closed before the server's greeting");
            }
            epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
            --in_flight;
        }
    }
    close(epoll);
    return pairs;
}

int epoll_of(const std::vector<pair_state>& pairs, std::uint32_t events) {
    const int epoll = epoll_create1(0);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        watch(epoll, pairs[i].fd, events, static_cast<std::uint32_t>(i), EPOLL_CTL_ADD);
    }
    return epoll;
}

void bulk(const char* port, int count, std::uint64_t bytes, long relay) {
    std::vector<pair_state> pairs = open_pairs(port, count);
    const std::vector<char> data(chunk, 'x');
    const int epoll = epoll_of(pairs, EPOLLOUT);
    std::vector<epoll_event> events(1024);
    std::string memory = "0 0";
    const std::uint64_t half = bytes * static_cast<std::uint64_t>(count) / 2;
    std::uint64_t sent = 0;
    int finished = 0;
    const double cpu_before = relay > 0 ? tree_cpu_seconds(relay) : 0;
    const double start = now_seconds();
    for (pair_state& pair : pairs) {
        pair.to_send = bytes;
    }
    while (finished < count) {
        const int ready = wait_events(epoll, events);
        for (int i = 0; i < ready; ++i) {
            pair_state& pair = pairs[events[i].data.u32];
            if (pair.to_send > 0) {
                const ssize_t written = send(pair.fd, data.data(), std::min(pair.to_send, chunk),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                if (written < 0 && errno == EAGAIN) {
                    continue;
                }
                if (written <= 0) {
                    die("send");
                }
                pair.to_send -= static_cast<std::uint64_t>(written);
                if (sent < half && sent + static_cast<std::uint64_t>(written) >= half &&
                    relay > 0) {
                    memory = memory_line(relay);
                }
                sent += static_cast<std::uint64_t>(written);
                if (pair.to_send == 0) {
                    shutdown(pair.fd, SHUT_WR);
                    watch(epoll, pair.fd, EPOLLIN, events[i].data.u32, EPOLL_CTL_MOD);
                }
                continue;
            }
            char byte[64];
            const ssize_t got = read(pair.fd, byte, sizeof byte);
            if (got < 0 && errno == EAGAIN) {
                continue;
            }
            if (got != 0) {
                fail(got < 0 ? "a pair was reset" : "the sink sent bytes");
            }
            close(pair.fd);
            ++finished;
        }
    }
    const double seconds = now_seconds() - start;
    double cpu = 0;
    if (relay > 0) {
        wait_for_children_to_end(relay);
        cpu = tree_cpu_seconds(relay) - cpu_before;
    }
    std::printf("%.4f %.3f %s\n", seconds, cpu, memory.c_str());
}

double percentile(std::vector<double>& samples, double fraction) {
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                     samples.end());
    return samples[at];
}

void send_one_byte(pair_state& pair) {
    pair.sent_at = now_seconds();
    if (send(pair.fd, "p", 1, MSG_NOSIGNAL) != 1) {
        die("send");
    }
}

void pingpong(const char* port, int count, int rounds) {
    std::vector<pair_state> pairs = open_pairs(port, count);
    const int epoll = epoll_of(pairs, EPOLLIN);
    std::vector<epoll_event> events(1024);
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count) * static_cast<std::size_t>(rounds));
    for (pair_state& pair : pairs) {
        pair.rounds_left = rounds;
        send_one_byte(pair);
    }
    int finished = 0;
    while (finished < count) {
        const int ready = wait_events(epoll, events);
        for (int i = 0; i < ready; ++i) {
            pair_state& pair = pairs[events[i].data.u32];
            char byte = 0;
            if (read(pair.fd, &byte, 1) != 1) {
                fail("a pair ended in the middle of its round trips");
            }
            samples.push_back((now_seconds() - pair.sent_at) * 1e6);
            if (--pair.rounds_left > 0) {
                send_one_byte(pair);
            } else {
                ++finished;
            }
        }
    }
    const double median = percentile(samples, 0.5);
    const double p99 = percentile(samples, 0.99);
    std::printf("%.1f %.1f\n", median, p99);
}

void hold(const char* port, int count) {
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_BLOCK, &terminate, nullptr);
    const std::vector<pair_state> pairs = open_pairs(port, count);
    std::printf("ready\n");
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&terminate, &signal_number);
    int closed = 0;
    for (const pair_state& pair : pairs) {
        pollfd state{pair.fd, POLLIN | POLLRDHUP, 0};
        if (poll(&state, 1, 0) > 0) {
            ++closed;  // a held pair gets no bytes: anything readable is its end
        }
    }
    std::printf("closed %d of %d\n", closed, count);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 2 ? argv[1] : "";
    if (mode == "serve" && argc == 4) {
        serve(std::string_view(argv[2]) == "echo", argv[3]);
    } else if (mode == "bulk" && (argc == 5 || argc == 6)) {
        bulk(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10),
             argc == 6 ? std::atol(argv[5]) : 0);
    } else if (mode == "pingpong" && argc == 5) {
        pingpong(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    } else if (mode == "hold" && argc == 4) {
        hold(argv[2], std::atoi(argv[3]));
    } else if (mode == "cpu") {
        std::printf("%.2f\n", tree_cpu_seconds(std::atol(argv[2])));
    } else if (mode == "mem") {
        std::printf("%s\n", memory_line(std::atol(argv[2])).c_str());
    } else {
        std::fputs("usage: many_pairs_client serve discard|echo PORT | bulk PORT PAIRS BYTES [PID]"
                   " | pingpong PORT PAIRS ROUNDS | hold PORT PAIRS | cpu PID | mem PID\n",
                   stderr);
        return 2;
    }
    return 0;
}
