#pragma once
// The build's test programs started from tests: zerav-test-server (the
// product server and sign-in issuer on 127.0.0.1) and zerav-probe. The
// program's path comes from the test (ZERAV_TEST_SERVER, ZERAV_PROBE).

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.hpp"

namespace test_support {

// zerav-test-server as a child process: it listens on 127.0.0.1 on a free
// port and prints its addresses, which the constructor waits for. The server
// dies with the test and is ended and reaped by the destructor.
class TestServerProcess {
public:
    // `program` is the built zerav-test-server; `args` follow it ("--control"
    // and so on). Throws std::runtime_error when the server ends without
    // telling its addresses.
    TestServerProcess(const std::string& program, const std::vector<std::string>& args);
    ~TestServerProcess() { stop(); }
    TestServerProcess(const TestServerProcess&) = delete;
    TestServerProcess& operator=(const TestServerProcess&) = delete;

    // Ends the server and reaps it; true when it had to be ended (it was still running).
    bool stop();

    pid_t pid() const { return child_ ? child_->pid() : 0; }
    const std::string& server() const { return server_; }            // "http://127.0.0.1:<port>"
    const std::string& issuer() const { return issuer_; }            // server + "/issuer"
    const std::string& release_key() const { return release_key_; }  // 128 hex digits

private:
    std::optional<ChildProcess> child_;
    std::string server_;
    std::string issuer_;
    std::string release_key_;
};

// One finished run of zerav-probe: its exit code and output (standard output
// and errors together), the JSON lines of which are its phases.
struct ProbeRun {
    int exit_code = -1;
    std::string output;
    std::vector<nlohmann::json> lines;  // one JSON object per line; one empty object when none

    bool passed(const std::string& phase) const;
    // The line of the phase; throws std::runtime_error when it was not reached.
    const nlohmann::json& phase(const std::string& name) const;
};

// Runs `prefix... program args...` (the prefix, such as "ip netns exec NAME",
// looked up in PATH), waits for it to end and collects its output. A run
// ended by a signal has exit code -1.
ProbeRun run_probe(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& prefix = {});

}  // namespace test_support
