#include "testing/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

using Stream = ChildOptions::Stream;

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The child's environment: this process's own with `entries` set on top, or
// `entries` alone.
std::vector<std::string> environment_of(const ChildOptions& options) {
    if (!options.inherit_environment) return options.environment;
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) result.emplace_back(*entry);
    for (const std::string& set : options.environment) {
        const std::string name = set.substr(0, set.find('=') + 1);
        std::erase_if(result, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        result.push_back(set);
    }
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void fail_child(int report) {
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(report, &error, sizeof error);
    ::_exit(127);
}

void move_fd(int from, int to, int report) {
    if (from == to) {
        if (::fcntl(to, F_SETFD, 0) != 0) fail_child(report);
    } else if (::dup2(from, to) < 0) {
        fail_child(report);
    }
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess: no program");
    if (options.input == Stream::to_output || options.output == Stream::to_output)
        throw std::invalid_argument("ChildProcess: only errors go to the output");
    std::vector<std::string> env = environment_of(options);
    std::vector<char*> argv_pointers = pointers(argv);
    std::vector<char*> env_pointers = pointers(env);

    // Every descriptor below is close-on-exec; the child's copies come from dup2.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, report[2] = {-1, -1};
    int null = -1;
    auto close_all = [&] {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &report[0], &report[1], &null}) close_fd(*fd);
    };
    const bool output_pipe = options.output == Stream::pipe || options.errors == Stream::pipe;
    if ((options.input == Stream::pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
        (output_pipe && ::pipe2(out, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0 ||
        (null = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) {
        close_all();
        throw std::runtime_error(std::string("ChildProcess: ") + std::strerror(errno));
    }

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        close_all();
        throw std::runtime_error(std::string("ChildProcess: fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        if (options.end_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        const auto place = [&](Stream stream, int pipe_end, int number) {
            if (stream == Stream::pipe) move_fd(pipe_end, number, report[1]);
            if (stream == Stream::discard) move_fd(null, number, report[1]);
        };
        place(options.input, in[0], STDIN_FILENO);
        place(options.output, out[1], STDOUT_FILENO);
        if (options.errors == Stream::to_output)
            move_fd(STDOUT_FILENO, STDERR_FILENO, report[1]);
        else
            place(options.errors, out[1], STDERR_FILENO);
        for (const auto& [here, there] : options.descriptors) move_fd(here, there, report[1]);
        if (options.search_path)
            ::execvpe(argv_pointers[0], argv_pointers.data(), env_pointers.data());
        else
            ::execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
        fail_child(report[1]);
    }

    close_fd(report[1]);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(null);
    input_ = in[1];
    output_ = out[0];
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close_fd(report[0]);
    if (got == ssize_t(sizeof error)) {
        wait();
        release();
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
}

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      buffer_(std::move(other.buffer_)),
      output_ended_(other.output_ended_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        input_ = std::exchange(other.input_, -1);
        output_ = std::exchange(other.output_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        buffer_ = std::move(other.buffer_);
        output_ended_ = other.output_ended_;
    }
    return *this;
}

void ChildProcess::release() noexcept {
    close_fd(input_);
    close_fd(output_);
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    pid_ = -1;
    status_.reset();
}

bool ChildProcess::running() const {
    if (pid_ <= 0 || status_) return false;
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

int ChildProcess::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid_) return -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return *status_;
}

void ChildProcess::signal(int number) const {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

int ChildProcess::stop(int number) {
    signal(number);
    return wait();
}

bool ChildProcess::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(input_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

void ChildProcess::close_input() { close_fd(input_); }

void ChildProcess::close_output() {
    close_fd(output_);
    buffer_.clear();
    output_ended_ = true;
}

bool ChildProcess::fill() {
    if (output_ended_ || output_ < 0) return false;
    char chunk[4096];
    ssize_t n;
    do {
        n = ::read(output_, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        output_ended_ = true;
        return false;
    }
    buffer_.append(chunk, std::size_t(n));
    return true;
}

std::optional<std::string> ChildProcess::read_line() {
    for (;;) {
        if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (!fill()) break;
    }
    if (buffer_.empty()) return std::nullopt;
    return std::exchange(buffer_, {});
}

std::string ChildProcess::read_all() {
    while (fill()) {}
    return std::exchange(buffer_, {});
}

}  // namespace test_support
