#pragma once
// Shell commands of a test with their output kept in a log file, for the
// tests that drive packaging and installer scripts.

#include <filesystem>
#include <string>

namespace test_support {

// The whole file as it is, or "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Runs `command` through /bin/sh with its standard output and error going to
// `log`; `output` then holds the log's text. The command's exit status, or -1
// when it did not exit (a signal).
int run_logged(const std::string& command, const std::filesystem::path& log, std::string& output);

// Whether the shell finds `tool` (a program on PATH or a builtin).
bool on_path(const std::string& tool);

}  // namespace test_support
