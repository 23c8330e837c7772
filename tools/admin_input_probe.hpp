#pragma once
// zerav-probe's administrator input commands.

namespace remote::tools {

// zerav-probe input-service [--root DIR]
int input_service_probe(int argc, char** argv, int (*usage)());

// zerav-probe admin-helper --launch direct|pkexec|service [--helper PATH] [--root DIR]
int admin_helper_probe(int argc, char** argv, int (*usage)());

}  // namespace remote::tools
