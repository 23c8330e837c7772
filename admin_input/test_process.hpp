#pragma once
// Test support: a program started with pipes on its stdin and stdout and an
// environment of the test's choosing, spoken to line by line.

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/child_process.hpp"

namespace remote::input::testing {

// A program started with pipes on stdin and stdout; `env` is its whole
// environment.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::vector<std::string>& env) : child_(args, options(env)) {}
    pid_t pid() const { return child_.pid(); }

    void say(const std::string& line) { child_.write(line + "\n"); }
    // The next line the program writes, or "<ended>" once its output ended.
    std::string line() { return child_.read_line().value_or("<ended>"); }
    std::string ask(const std::string& command) {
        say(command);
        return line();
    }
    // The exit code, or 1000 + signal.
    int wait() { return child_.wait(); }

private:
    static test_support::ChildOptions options(const std::vector<std::string>& env) {
        test_support::ChildOptions o;
        o.environment = env;
        o.inherit_environment = false;
        o.input = test_support::ChildOptions::Stream::pipe;
        o.output = test_support::ChildOptions::Stream::pipe;
        return o;
    }

    test_support::ChildProcess child_;
};

}  // namespace remote::input::testing
