#pragma once
// Tests start zerav-test-server as a child process: it listens on 127.0.0.1
// on a free port and prints its addresses; the child dies with the test
// process and is ended and reaped by the destructor.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace remote::test_server::testing {

class TestServerProcess {
public:
    // `program` is the built zerav-test-server; `args` follow it ("--control" and so on).
    TestServerProcess(const std::string& program, const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char ch = 0;
        pollfd ready{out[0], POLLIN, 0};
        // Bounded: a server that never starts fails the test instead of hanging it.
        while (::poll(&ready, 1, 20000) == 1 && ::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
        ::close(out[0]);
        const auto start = nlohmann::json::parse(line, nullptr, false);
        if (!start.is_object()) {
            stop();
            throw std::runtime_error("zerav-test-server did not start: " + line);
        }
        server_ = start.value("server", "");
        issuer_ = start.value("issuer", "");
        release_key_ = start.value("releaseKey", "");
    }
    ~TestServerProcess() { stop(); }
    TestServerProcess(const TestServerProcess&) = delete;
    TestServerProcess& operator=(const TestServerProcess&) = delete;

    // Ends the server and reaps it; true when it had to be ended (it was still running).
    bool stop() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFSIGNALED(status);
    }

    pid_t pid() const { return pid_; }
    const std::string& server() const { return server_; }    // "http://127.0.0.1:<port>"
    const std::string& issuer() const { return issuer_; }    // server + "/issuer"
    const std::string& release_key() const { return release_key_; }  // 128 hex digits

private:
    pid_t pid_ = 0;
    std::string server_;
    std::string issuer_;
    std::string release_key_;
};

}  // namespace remote::test_server::testing
