#include "testing/test_programs.hpp"

#include <signal.h>

#include <sstream>
#include <stdexcept>

namespace test_support {

TestServerProcess::TestServerProcess(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.output = ChildOptions::Stream::pipe;
    child_.emplace(std::move(argv), std::move(options));
    const std::string line = child_->read_line().value_or("");
    // The server prints nothing more; a pipe nobody reads is closed.
    child_->close_output();
    const auto start = nlohmann::json::parse(line, nullptr, false);
    if (!start.is_object()) {
        stop();
        throw std::runtime_error("zerav-test-server did not start: " + line);
    }
    server_ = start.value("server", "");
    issuer_ = start.value("issuer", "");
    release_key_ = start.value("releaseKey", "");
}

bool TestServerProcess::stop() {
    if (!child_) return false;
    const int status = child_->stop(SIGTERM);
    child_.reset();
    return status >= 1000;
}

bool ProbeRun::passed(const std::string& phase) const {
    for (const auto& line : lines)
        if (line.value("phase", "") == phase) return true;
    return false;
}

const nlohmann::json& ProbeRun::phase(const std::string& name) const {
    for (const auto& line : lines)
        if (line.value("phase", "") == name) return line;
    throw std::runtime_error("phase " + name + " not reached:\n" + output);
}

ProbeRun run_probe(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.search_path = true;
    options.output = ChildOptions::Stream::pipe;
    options.errors = ChildOptions::Stream::to_output;
    ChildProcess child(std::move(argv), std::move(options));
    ProbeRun run;
    run.output = child.read_all();
    const int status = child.wait();
    run.exit_code = status < 1000 ? status : -1;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() == '{') run.lines.push_back(nlohmann::json::parse(line));
    }
    if (run.lines.empty()) run.lines.push_back(nlohmann::json::object());
    return run;
}

}  // namespace test_support
