// SPDX-License-Identifier: BSD-2-Clause
#include "harness.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// Throws a runtime_error made of what, a colon and strerror(errno), so it must run straight after
// the failing call while errno still belongs to it; a failed pipe2 with EMFILE reads "pipe: Too
// many open files".
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

// Used only in the forked child before exec: perror writes to whatever fd 2 the child has at that
// moment, and _exit skips the exit handlers and stdio buffers copied from the test, so the
// parent's wait sees an exit with status 127.
[[noreturn]] void child_fail(const char* what) {
    std::perror(what);
    _exit(127);
}

// Skips dup2 when the fd already has the target number, for example a stdout_fd of 1; the source
// fd stays open as well, and a failing dup2 ends the child with 127.
void redirect(int from, int to) {
    if (from != to && dup2(from, to) < 0) {
        child_fail("dup2");
    }
}

}  // namespace

// mkdtemp fills in the six X's in place and creates the directory, so path takes the final name; a
// failure throws through check.
temp_dir::temp_dir() {
    char pattern[] = "/tmp/ferrox-test-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "mkdtemp");
    path = pattern;
}

// Removes the whole tree; the error_code form keeps a failed removal from throwing out of a
// destructor.
temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// A file that is missing or not yet created reads as an empty string, because nothing is inserted
// from an unopened stream; the polling helpers below rely on that to mean "not there yet".
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Creates or truncates the file and writes the bytes as they are; nothing reports a failed write.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// splitmix64, eight bytes a step: quick even unoptimised and under the sanitizers (a byte per
// step of mt19937 took 5 s for the 64 MiB of a test in the debug build).
std::string random_bytes(std::size_t count, std::uint32_t seed) {
    // The same seed always gives the same bytes; each step adds the increment, mixes a copy and
    // copies its eight bytes in host order, with a shorter final copy: for count 10 the steps run
    // at 0 and 8, and the second copies min(8, 2) = 2 bytes.
    std::uint64_t state = seed;
    std::string data(count, '\0');
    for (std::size_t at = 0; at < count; at += sizeof state) {
        state += 0x9e3779b97f4a7c15;
        std::uint64_t word = state;
        word = (word ^ (word >> 30)) * 0xbf58476d1ce4e5b9;
        word = (word ^ (word >> 27)) * 0x94d049bb133111eb;
        word ^= word >> 31;
        std::memcpy(data.data() + at, &word, std::min(sizeof word, count - at));
    }
    return data;
}

// adler32(0, nullptr, 0) yields the checksum's starting value, which is then run over the whole
// string; the length is cast to uInt, so the data must fit in that type.
unsigned long zlib_adler32(const std::string& data) {
    return adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()),
                   static_cast<uInt>(data.size()));
}

// The search restarts one past each match, so overlapping matches all count: "aa" occurs 3 times
// in "aaaa"; an empty what matches at every position, giving text.size() + 1.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Rereads the capture file on every call, so it can be called while the child still runs to see
// its output so far.
std::string process::out() const {
    return read_file(out_path);
}

std::string process::err() const {
    return read_file(err_path);
}

// Closing the write end gives the child end-of-file on its stdin; setting it to -1 makes later
// calls, and the destructor, do nothing.
void process::close_stdin() {
    if (stdin_write >= 0) {
        close(stdin_write);
        stdin_write = -1;
    }
}

// Sends nothing once wait has reaped the child and set pid to -1, so a number the system has
// handed to another process is never signalled.
void process::signal(int number) const {
    if (pid > 0) {
        kill(pid, number);
    }
}

// Polls with WNOHANG every 5 ms; past the limit the child is killed with SIGKILL and reaped with a
// blocking waitpid, so no zombie is left and timed_out is set alongside the signal. An exit(3)
// gives exited with status 3; a death by SIGTERM gives signal SIGTERM. A process already waited
// for returns a default exit_result.
exit_result process::wait(seconds limit) {
    exit_result result;
    if (pid <= 0) {
        return result;
    }
    const auto deadline = clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (clock::now() > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid = -1;
    close_stdin();
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Rereads the whole stderr file every 5 ms; waitid with WNOWAIT notices that the child ended
// without reaping it, so wait() still gets the status afterwards and the text is checked one last
// time before giving up early.
bool process::wait_for_err(const std::string& text, seconds limit) const {
    const auto deadline = clock::now() + limit;
    while (clock::now() < deadline) {
        if (err().find(text) != std::string::npos) {
            return true;
        }
        siginfo_t info{};
        if (pid > 0 &&
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            // The process has ended: look once more, then give up.
            return err().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Also true when pid is not positive, that is once wait() has reaped the child; WNOWAIT leaves the
// ended child unreaped for wait().
bool process::ended_within(seconds limit) const {
    const auto deadline = clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        if (pid > 0 &&
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return true;
        }
        if (pid <= 0 || clock::now() >= deadline) {
            return pid <= 0;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// A child still running when its process object goes, for example after a failed check throws, is
// killed and reaped so it outlives no test.
process::~process() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close_stdin();
}

// The child's output files are named by the test's pid and a call counter, so the third spawn in
// process 4242 writes stdout-4242-3 and stderr-4242-3 without clashing with other spawns in the
// same directory. The parent returns at once with pid and, for a pipe, the write end; the child
// sets up fds, limits, environment and signals, then execs.
process spawn(const temp_dir& dir, const std::vector<std::string>& args,
              const spawn_options& options) {
    static int serial = 0;
    process child;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
    child.out_path = dir.file("stdout-" + tag);
    child.err_path = dir.file("stderr-" + tag);
    // Stdin defaults to /dev/null so the child never reads the test's own input; given stdin_data
    // it goes to a file first, so the child reads it whole and then sees end-of-file, even for an
    // empty string.
    std::string stdin_path = "/dev/null";
    if (options.stdin_data) {
        stdin_path = dir.file("stdin-" + tag);
        write_file(stdin_path, *options.stdin_data);
    }
    // Both ends are close-on-exec: the read end survives only as its dup2 copy on fd 0, and the
    // write end closes in the child at exec, so end-of-file comes as soon as the test closes its
    // end.
    int stdin_pipe[2] = {-1, -1};
    if (options.stdin_pipe) {
        check(pipe2(stdin_pipe, O_CLOEXEC) == 0, "pipe");
    }
    // Argument 0 is argv0 when set and the program path otherwise; args follow it.
    std::vector<std::string> argv_text{options.argv0.empty() ? options.program : options.argv0};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // FERROX_TEST_WRAPPER runs ferrox under another program, valgrind for instance. The
    // argument 0 that the test meant for ferrox goes in FERROX_TEST_ARGV0, for a wrapper that
    // can set it (scripts/lib/run_instead.sh).
    std::string program = options.program;
    std::string wrapped_argv0;
    const char* wrapper = std::getenv("FERROX_TEST_WRAPPER");
    // The wrapper text is split at whitespace, with no quoting: with "valgrind -q" and argv0 "x",
    // the command becomes valgrind -q FERROX_BINARY args..., FERROX_TEST_ARGV0=x goes into the
    // environment, and valgrind is what execvp looks up. Any other program runs unwrapped.
    if (wrapper != nullptr && *wrapper != '\0' && options.program == FERROX_BINARY) {
        wrapped_argv0 = "FERROX_TEST_ARGV0=" + argv_text.front();
        std::istringstream words(wrapper);
        std::vector<std::string> prefix{std::istream_iterator<std::string>(words), {}};
        argv_text.front() = options.program;
        argv_text.insert(argv_text.begin(), prefix.begin(), prefix.end());
        program = prefix.front();
    }
    // The pointers refer into argv_text's strings, which stay in scope through the exec.
    std::vector<char*> argv;
    for (auto& word : argv_text) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        // setsid leaves the child in a new session with no terminal, which TIOCSCTTY needs further
        // down; otherwise its own process group keeps signals meant for the test's foreground
        // group away from it.
        if (options.controlling_tty) {
            setsid();
        } else {
            setpgid(0, 0);
        }
        // Stdin precedence: the pipe first, then a caller's stdin_fd, then the data file or
        // /dev/null.
        int in = options.stdin_fd;
        if (options.stdin_pipe) {
            in = stdin_pipe[0];
        } else if (in < 0) {
            in = open(stdin_path.c_str(), O_RDONLY);
        }
        // Stdout may go to a caller's fd, but stderr always goes to the file, because err(),
        // wait_for_err and start_listener read it there.
        const int out = options.stdout_fd >= 0
                            ? options.stdout_fd
                            : open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) {
            child_fail("open");
        }
        redirect(in, 0);
        redirect(out, 1);
        redirect(err, 2);
        // Runs after fd 0 is redirected, so the terminal given as stdin becomes the controlling
        // terminal of the session made above.
        if (options.controlling_tty && ioctl(0, TIOCSCTTY, 0) != 0) {
            child_fail("TIOCSCTTY");
        }
        // Each number in extra_open_fds becomes a copy of /dev/null, so the program starts with
        // those descriptors already open; the soft descriptor limit is first raised to the hard
        // one because dup2 refuses a target at or above the soft limit.
        const int null_fd = open("/dev/null", O_RDWR);
        if (!options.extra_open_fds.empty()) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int fd : options.extra_open_fds) {
            redirect(null_fd, fd);
        }
        // putenv keeps the pointer rather than a copy, which holds here because options and
        // wrapped_argv0 stay alive in the child until exec copies the environment.
        for (const auto& entry : options.environment) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        if (!wrapped_argv0.empty()) {
            putenv(wrapped_argv0.data());
        }
        // Closing after all the redirects starts the program with fd 0 or 1 really closed, a
        // different case from /dev/null.
        if (options.close_stdin) {
            close(0);
        }
        if (options.close_stdout) {
            close(1);
        }
        // A limit of 0 means none; soft and hard are both set so the program cannot raise them
        // again. Past the file size limit the kernel raises SIGXFSZ, reset below, unless
        // ignored_signals lists it, in which case the write fails with EFBIG.
        if (options.address_space_limit != 0) {
            const rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                               static_cast<rlim_t>(options.address_space_limit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.file_size_limit != 0) {
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            child_fail("chdir");
        }
        // Ignored dispositions survive exec, so these four are reset to default in case the test
        // runner ignores them; the signals the test asks for are then ignored on purpose.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        for (const int number : options.ignored_signals) {
            signal(number, SIG_IGN);
        }
        // execvp searches PATH when the program has no slash and returns only on failure.
        execvp(program.c_str(), argv.data());
        child_fail("execv");
    }
    // The parent closes its copy of the read end so that the child holds the only reader.
    child.pid = pid;
    if (options.stdin_pipe) {
        close(stdin_pipe[0]);
        child.stdin_write = stdin_pipe[1];
    }
    return child;
}

// Spawns with stdin_data as a file, waits up to limit (killing on timeout) and only then reads
// both captures, so they are complete.
run_result run(const temp_dir& dir, const std::vector<std::string>& args,
               const std::string& stdin_data, seconds limit) {
    spawn_options options;
    options.stdin_data = stdin_data;
    process child = spawn(dir, args, options);
    run_result result;
    result.exit = child.wait(limit);
    result.out = child.out();
    result.err = child.err();
    return result;
}

// Binding port 0 on loopback makes the kernel pick a port; the socket closes before returning, so
// nothing holds the port and it is only likely to be free when used.
int free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    socklen_t length = sizeof address;
    check(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
    close(fd);
    return ntohs(address.sin_port);
}

// A fresh socket is made for each try, every 10 ms, until the deadline; this lets a test connect
// before the server has started listening, and -1 means it never came up.
int connect_tcp(int port, seconds limit) {
    const auto deadline = clock::now() + limit;
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        check(fd >= 0, "socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        close(fd);
        if (clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// SO_REUSEADDR lets the bind succeed on a port just picked or just closed while old connections on
// it linger in TIME_WAIT.
int listen_tcp(int port, int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    check(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    check(listen(fd, backlog) == 0, "listen");
    return fd;
}

namespace {

sockaddr_in6 ipv6_loopback(int port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// Any family other than AF_INET6 is read in the IPv4 layout; zeroed storage gives port 0.
int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

int connect_ipv6(int port, seconds limit) {
    const auto deadline = clock::now() + limit;
    for (;;) {
        const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        check(fd >= 0, "socket");
        const sockaddr_in6 address = ipv6_loopback(port);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        close(fd);
        if (clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// The same as listen_tcp on ::1 with a fixed backlog of 16.
int listen_ipv6(int port) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in6 address = ipv6_loopback(port);
    check(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "bind");
    check(listen(fd, 16) == 0, "listen");
    return fd;
}

// Binding ::1 on port 0 fails where IPv6 or its loopback address is absent, so tests can skip; the
// socket is closed straight away.
bool ipv6_loopback_available() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_in6 address = ipv6_loopback(0);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// With IPV6_V6ONLY off the wildcard bind also covers IPv4, so the kernel picks a port that both
// families can use; as with free_tcp_port nothing holds it afterwards.
int free_dual_stack_port() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    const int off = 0;
    check(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0, "IPV6_V6ONLY");
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    check(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    socklen_t length = sizeof address;
    check(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
    close(fd);
    return ntohs(address.sin6_port);
}

// Errors are ignored: a failed getsockname leaves the storage zeroed and the result 0.
int local_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return port_of(address);
}

// Like local_port for the remote end; an unconnected socket gives 0.
int peer_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return port_of(address);
}

// The limit turns into whole milliseconds for poll (5 s gives 5000); a timeout or a poll error
// returns -1 without accepting, and accept4 itself may still return -1.
int accept_with_deadline(int listening_fd, seconds limit) {
    pollfd watch{listening_fd, POLLIN, 0};
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    if (poll(&watch, 1, ms) != 1) {
        return -1;
    }
    return accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The path is cut to fit sun_path with a final NUL; retrying every 10 ms covers the time before
// the listener creates its socket file.
int connect_unix(const std::string& path, seconds limit) {
    const auto deadline = clock::now() + limit;
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        check(fd >= 0, "socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        close(fd);
        if (clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Binding fails if a file already exists at path, so the path must be new.
int listen_unix(const std::string& path, int backlog) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    check(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    check(listen(fd, backlog) == 0, "listen");
    return fd;
}

bool wait_for_path(const std::string& path, seconds limit) {
    const auto deadline = clock::now() + limit;
    while (clock::now() < deadline) {
        if (access(path.c_str(), F_OK) == 0) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The file is reread whole every 5 ms; a file not yet created reads as empty and is simply polled
// again.
bool wait_for_file_text(const std::string& path, const std::string& text, seconds limit) {
    const auto deadline = clock::now() + limit;
    while (clock::now() < deadline) {
        if (read_file(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// FIONREAD gives the bytes queued unread on fd; true comes once that count is nonzero and
// unchanged for steady, the sign that the writer is stalled on a full buffer. Any change restarts
// the clock: with readings 4000, 65536, 65536 and steady 1 s, true comes 1 s after 65536 first
// appeared. queued starts at -1 so the first reading always counts as a change, and a queue that
// stays empty never returns true.
bool wait_until_writer_held_up(int fd, seconds steady, seconds limit) {
    const auto deadline = clock::now() + limit;
    int queued = -1;
    auto since = clock::now();
    while (clock::now() < deadline) {
        int now_queued = 0;
        if (ioctl(fd, FIONREAD, &now_queued) != 0) {
            return false;
        }
        if (now_queued != queued) {
            queued = now_queued;
            since = clock::now();
        } else if (queued > 0 && clock::now() - since >= steady) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// MSG_NOSIGNAL turns a closed peer into EPIPE rather than a SIGPIPE that would end the test; an
// interrupted send is retried, and any other failure or a zero return stops quietly, leaving the
// rest unsent.
void send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Each read asks for no more than what is still wanted, so bytes past count stay in fd; fewer than
// count come back on deadline, end-of-file or error, with poll given the time left each round.
std::string receive_exactly(int fd, std::size_t count, seconds limit) {
    const auto deadline = clock::now() + limit;
    std::string data;
    char buffer[65536];
    while (data.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const std::size_t want = std::min(sizeof buffer, count - data.size());
        const ssize_t n = read(fd, buffer, want);  // a socket or a pipe
        if (n <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// With SIZE_MAX as the count, only end-of-file, an error or the deadline ends the read.
std::string receive_all(int fd, seconds limit) {
    return receive_exactly(fd, SIZE_MAX, limit);
}

// SO_LINGER on with a zero timeout makes close drop the connection with a reset rather than a
// normal close, so the peer sees ECONNRESET.
void close_with_a_reset(int fd) {
    const linger at_once{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    close(fd);
}

void shrink_receive_buffer(int fd, int size) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// One attempt with no retry; the receive buffer is shrunk before connect because the window scale
// is settled in the handshake, so it must be small from the start.
int connect_tcp_with_a_tiny_window(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    shrink_receive_buffer(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ended is set only for end-of-file (error 0) or a read failure (error holds errno, such as
// ECONNRESET); the deadline, or poll failing, returns what came so far with ended left false.
stream_seen read_to_the_end(int fd, seconds limit) {
    const auto deadline = clock::now() + limit;
    stream_seen seen;
    char piece[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        pollfd watch{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
            return seen;
        }
        const ssize_t n = read(fd, piece, sizeof piece);  // a socket or a pipe
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            seen.ended = true;
            seen.error = n < 0 ? errno : 0;
            return seen;
        }
        seen.data.append(piece, static_cast<std::size_t>(n));
    }
}

namespace {

// How much of its bytes an end may send now: all, or half until its peer's end came.
std::size_t sendable(const stream_end& end) {
    // Integer halving: with 7 bytes and the peer not yet ended, 3 may go; all 7 once the peer's
    // end-of-file has arrived.
    return end.waits_for_peer_end && !end.peer_ended ? end.to_send.size() / 2 : end.to_send.size();
}

// An end that failed is finished at once; otherwise it needs its peer's end-of-file, all its bytes
// sent, and its write half shut if shuts_down asked for that.
bool finished(const stream_end& end) {
    return end.error != 0 ||
           (end.peer_ended && end.sent == end.to_send.size() && (end.shut || !end.shuts_down));
}

// One nonblocking recv per call of up to 64 KiB; 0 marks the peer's end-of-file, and EAGAIN or
// EINTR just wait for the next round.
void take_what_came(stream_end& end) {
    char piece[65536];
    const ssize_t n = recv(end.fd, piece, sizeof piece, MSG_DONTWAIT);
    if (n > 0) {
        end.received.append(piece, static_cast<std::size_t>(n));
    } else if (n == 0) {
        end.peer_ended = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        end.error = errno;
    }
}

// Sends without blocking until the sendable bound or a full buffer; the write half is shut only
// after every byte has gone, never after just the first half.
void send_what_may_go(stream_end& end) {
    const std::size_t until = sendable(end);
    while (end.sent < until) {
        const ssize_t n = send(end.fd, end.to_send.data() + end.sent, until - end.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                end.error = errno;
            }
            return;
        }
        end.sent += static_cast<std::size_t>(n);
    }
    if (end.sent == end.to_send.size() && end.shuts_down && !end.shut) {
        shutdown(end.fd, SHUT_WR);
        end.shut = true;
    }
}

}  // namespace

// Everything runs in one thread without blocking, so ends may be the two sides of one connection.
// Each round sends what may go, drops finished ends from poll by giving them fd -1, stops watching
// input after end-of-file, and caps the poll at 100 ms so sending is retried without an event.
// True comes only when every end finished; the deadline or a poll failure other than EINTR gives
// false.
bool drive_streams(std::vector<stream_end>& ends, seconds limit) {
    const auto deadline = clock::now() + limit;
    std::vector<pollfd> watches(ends.size());
    for (;;) {
        bool all_finished = true;
        for (std::size_t at = 0; at < ends.size(); ++at) {
            stream_end& end = ends[at];
            if (end.error == 0) {
                send_what_may_go(end);  // a half with nothing to send is shut down here too
            }
            const bool done = finished(end);
            all_finished = all_finished && done;
            const bool wants_to_send = end.sent < sendable(end);
            watches[at] = {
                done ? -1 : end.fd,
                static_cast<short>((end.peer_ended ? 0 : POLLIN) | (wants_to_send ? POLLOUT : 0)),
                0};
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (all_finished || left.count() <= 0) {
            return all_finished;
        }
        if (poll(watches.data(), watches.size(),
                 static_cast<int>(std::min<long>(left.count(), 100))) < 0 &&
            errno != EINTR) {
            return false;
        }
        for (std::size_t at = 0; at < ends.size(); ++at) {
            // Hangup and error events also lead to a recv, which then reports the end-of-file or
            // the error into the end.
            if ((watches[at].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ends[at].peer_ended) {
                take_what_came(ends[at]);
            }
        }
    }
}

// The condition is checked once more after the deadline, so a limit of zero still tests it once
// and a condition met right at the end counts.
bool wait_until(const std::function<bool()>& condition, seconds limit) {
    const auto deadline = clock::now() + limit;
    while (clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// A process that no longer exists reads as empty text with no ')', giving -1.
double cpu_seconds(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // the command name, in parentheses, may hold blanks: the fields are counted after it
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    long ticks = 0;
    // state is field 3, utime 14 and stime 15
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::stol(field);
        }
    }
    // User and system ticks over ticks per second: utime 150 and stime 50 at 100 ticks a second
    // give 2.0 seconds.
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The trailing space in the prefix keeps "#20 x" out of the lines for 2, while "#2 hello" adds
// "hello\n"; the result keeps the lines' order, each ending in a newline.
std::string pair_lines(const std::string& err, int number) {
    const std::string prefix = "#" + std::to_string(number) + " ";
    std::istringstream lines(err);
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0) {
            found += line.substr(prefix.size()) + "\n";
        }
    }
    return found;
}

}  // namespace e2e

namespace e2e {

// The server port is listened on before the relay port is picked, so the second free_tcp_port
// cannot return the same port; the relay port itself is only chosen, not held.
relay_ports open_relay_ports() {
    const int server_port = free_tcp_port();
    return {server_port, listen_tcp(server_port), free_tcp_port()};
}

// The caller's options come first, followed by the relay's listening port and the host and port of
// the server.
std::vector<std::string> relay_args(int relay_port, int server_port,
                                    std::vector<std::string> options) {
    options.insert(options.end(), {"-l", port_text(relay_port), "-h", local_host(server_port)});
    return options;
}

// The server side is accepted only after the client reached the relay, and is -1 without waiting
// when that connect failed.
relay_connections connect_through(int relay_port, int server) {
    const int client = connect_tcp(relay_port);
    return {client, client < 0 ? -1 : accept_with_deadline(server)};
}

namespace {

// The table shows the local address as hex with the port after a colon, so 8080 is sought as
// ":1F90 "; the space added after local makes the port match only at the end of the field. The
// header line's state column is "st", so it never matches, and a listener on any address counts.
bool wait_listening_in(const char* table_path, int port, seconds limit) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    const auto deadline = clock::now() + limit;
    while (clock::now() < deadline) {
        std::istringstream table(read_file(table_path));
        std::string line;
        while (std::getline(table, line)) {
            // local_address is the second column, st the fourth; 0A is LISTEN.
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && (local + " ").find(wanted) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

bool wait_tcp_listening(int port, seconds limit) {
    return wait_listening_in("/proc/net/tcp", port, limit);
}

bool wait_tcp6_listening(int port, seconds limit) {
    return wait_listening_in("/proc/net/tcp6", port, limit);
}

// Waits, with wait_for_err's default limit, for "listening on" in stderr; if it never shows, the
// exception carries that stderr, and the process destructor kills the child as the stack unwinds.
process start_listener(const temp_dir& dir, const std::vector<std::string>& args,
                       const spawn_options& options) {
    process child = spawn(dir, args, options);
    if (!child.wait_for_err("listening on")) {
        throw std::runtime_error("the listener did not start: " + child.err());
    }
    return child;
}

// Only lines that hold form and start with a digit count, and the first whole one wins: "1048576
// bytes in 0.50 s (2.0 MiB/s)" gives bytes 1048576, seconds 0.50 from after the last " in " and
// rate 2.0 from after the last '('. Lines lacking either marker are passed over.
std::optional<summary_numbers> find_summary(const std::string& err, const std::string& form) {
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(form) == std::string::npos || line.empty() || !std::isdigit(line[0])) {
            continue;
        }
        summary_numbers numbers;
        numbers.bytes = std::strtol(line.c_str(), nullptr, 10);
        const auto in = line.rfind(" in ");
        const auto open = line.rfind('(');
        if (in == std::string::npos || open == std::string::npos) {
            continue;
        }
        numbers.seconds = std::strtod(line.c_str() + in + 4, nullptr);
        numbers.rate = std::strtod(line.c_str() + open + 1, nullptr);
        return numbers;
    }
    return std::nullopt;
}

namespace {

// The texts that FERROX_TEST_ERROR_TEXTS prints, by the first word of their line ("98",
// "h1"); empty where it isn't set.
const std::map<std::string, std::string>& texts_of_other_library() {
    // Filled on first use and kept for the whole run: the helper runs through popen, each line
    // splits at its first space into key and text, and lines without a space are dropped. A helper
    // that fails or prints nothing throws, and since a throwing static initialisation is retried,
    // later calls run the helper again.
    static const std::map<std::string, std::string> texts = [] {
        std::map<std::string, std::string> read;
        const char* helper = std::getenv("FERROX_TEST_ERROR_TEXTS");
        if (helper == nullptr || *helper == '\0') {
            return read;
        }
        FILE* lines = popen(helper, "r");
        check(lines != nullptr, "popen");
        char line[512];
        while (std::fgets(line, sizeof line, lines) != nullptr) {
            const std::string text(line, std::strcspn(line, "\n"));
            const auto space = text.find(' ');
            if (space != std::string::npos) {
                read[text.substr(0, space)] = text.substr(space + 1);
            }
        }
        check(pclose(lines) == 0, helper);
        if (read.empty()) {
            throw std::runtime_error(std::string(helper) + " printed no texts");
        }
        return read;
    }();
    return texts;
}

// A key the helper did not print throws rather than falling back to the local library's text, so a
// missing entry fails the test loudly.
std::string text_of_other_library(const std::string& key) {
    const auto found = texts_of_other_library().find(key);
    if (found == texts_of_other_library().end()) {
        throw std::runtime_error("FERROX_TEST_ERROR_TEXTS gave no text for " + key);
    }
    return found->second;
}

}  // namespace

// The local strerror text when no helper is set; otherwise the helper's text under the decimal
// number, so error 2 looks up "2".
std::string error_text(int error) {
    if (texts_of_other_library().empty()) {
        return std::strerror(error);
    }
    return text_of_other_library(std::to_string(error));
}

// Like error_text for resolver errors: hstrerror locally, otherwise the key is the number prefixed
// with "h", so 1 looks up "h1".
std::string resolver_text(int error) {
    if (texts_of_other_library().empty()) {
        return hstrerror(error);
    }
    return text_of_other_library("h" + std::to_string(error));
}

}  // namespace e2e
