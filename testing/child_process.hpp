#pragma once
// A program a test starts as its own child: argv and environment of the
// test's choosing, pipes on its input and output when asked for, ended and
// reaped at the latest when the object ends.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct ChildOptions {
    // Where a standard stream of the child goes: this process's own stream,
    // a pipe this object reads (output and errors) or writes (input),
    // /dev/null, or (errors only) the same place as the output.
    enum class Stream { inherit, pipe, discard, to_output };

    // "NAME=value" entries. With `inherit_environment` they are set on top of
    // this process's environment; without it they are the whole environment.
    std::vector<std::string> environment;
    bool inherit_environment = true;
    // argv[0] is looked up in PATH instead of being taken as a path.
    bool search_path = false;
    Stream input = Stream::inherit;
    Stream output = Stream::inherit;
    Stream errors = Stream::inherit;
    // Descriptors of this process handed to the child under another number:
    // {descriptor here, number in the child}.
    std::vector<std::pair<int, int>> descriptors;
    // The child is killed when the thread that started it ends (the test
    // program crashing or being killed included).
    bool end_with_parent = true;
};

class ChildProcess {
public:
    // Starts `argv` (argv[0] is the program). Throws std::runtime_error when
    // the program cannot be started (not found, not executable...).
    explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
    // Kills (SIGKILL) a child still running and reaps it.
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The read end of the output pipe (-1 without Stream::pipe), for a test
    // that polls it together with other descriptors.
    int output_fd() const { return output_; }

    // Whether the child has not ended yet (it is not reaped by asking).
    bool running() const;
    // Waits for the child to end: its exit code, or 1000 + the signal that
    // ended it. Asked again, the same answer.
    int wait();
    // Sends `signal` (while the child has not been reaped).
    void signal(int signal) const;
    // Sends `signal` and waits; what wait() answers.
    int stop(int signal = 15 /* SIGTERM */);

    // Writes to the child's input pipe; false when the child no longer reads.
    bool write(std::string_view text);
    void close_input();
    // Closes the output pipe: what the child writes there from now on fails
    // (EPIPE) instead of filling a pipe nobody reads.
    void close_output();
    // The next line of the output pipe without its '\n', waiting until one
    // is complete; at the end of the output what is left, or nullopt when
    // nothing is.
    std::optional<std::string> read_line();
    // Everything left on the output pipe, up to its end.
    std::string read_all();

private:
    void release() noexcept;
    bool fill();  // one read into buffer_; false at the end of the output

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::optional<int> status_;
    std::string buffer_;
    bool output_ended_ = false;
};

}  // namespace test_support
