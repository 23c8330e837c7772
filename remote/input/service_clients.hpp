#pragma once
// The main program's clients of the two root services: the security service
// (one ZSS1 command) and the administrator input service (its state, its
// allowed user, and one ZIS1 helper launch), plus the start of the input
// service's setup and removal programs. Each client call is synchronous,
// never throws, and returns a Win32-style status, 0 for success.
//
// An exchange: the registry must report the service running; a service whose
// listen backlog stays full for the reply time-out (the connection is tried
// again meanwhile) is busy (170) and gets nothing; the socket's
// SO_PEERCRED pid must be that service process before anything is sent (else
// 5); the reply must be exactly its size with its magic (else 13); then the
// 4-byte acknowledgement goes out, and the reply's status is the result.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "remote/input/service_registry.hpp"

namespace remote::input {

struct ServiceEndpoint {
    std::filesystem::path root = "/";  // prefix of every fixed path
    int reply_timeout_ms = 1000;       // room in a full backlog, request out, reply in
    int ack_timeout_ms = 1000;         // acknowledgement out
};
inline ServiceEndpoint security_service_endpoint(std::filesystem::path root = "/") {
    return {std::move(root), 1000, 1000};
}
inline ServiceEndpoint input_service_endpoint(std::filesystem::path root = "/") {
    return {std::move(root), 5000, 1000};
}

// Command 0 probes, 1 asks for the system-keys action; above 1 → 87 at once.
// 1060/1062 from the registry, 170 for a busy service, 5 for another server
// process, 13 for a malformed reply, 1460 for a silent server, else the service's status.
std::uint32_t request_security_service(std::uint32_t command,
                                       const ServiceEndpoint& endpoint = security_service_endpoint());

// The registry's answer for the input service: 0 and its pid when it runs.
std::uint32_t query_input_service(pid_t& pid, const std::filesystem::path& root = "/");

// 0 when the allowed user is this process's user and the input service runs;
// the allowed-user file's status; 5 for another allowed user; else
// query_input_service's code.
std::uint32_t input_service_status(const std::filesystem::path& root = "/");

// Asks the input service to start a helper for the socket named by `guid`:
// input_service_status first (its code when not 0), then the GUID's form
// (87), then the exchange. `helper_pid` is the started helper's pid when the
// result is 0.
std::uint32_t request_helper_from_service(std::string_view guid, pid_t& helper_pid,
                                          const ServiceEndpoint& endpoint = input_service_endpoint());

// Starts, through pkexec and without waiting (the child goes to the reaper),
// the setup program "zerav-input-service-setup" in `program_folder`, or for
// removal "/opt/talvo-zerav-input/unins000" under `root`. Throws
// std::runtime_error "관리자 제어 설치 프로그램을 시작하지 못했습니다. (오류 코드
// <code>)" (for removal "관리자 제어 제거 프로그램을 ...") when the program is
// missing (2) or cannot be started; "ZERAV 설치 경로를 확인하지 못했습니다."
// when the running program's folder cannot be read.
struct ConfigureOptions {
    std::filesystem::path root = "/";
    std::filesystem::path program_folder;  // empty: the folder of /proc/self/exe
    std::filesystem::path pkexec = "/usr/bin/pkexec";
};
void configure_input_service(bool remove, const ConfigureOptions& options = {});

// Does nothing for 0; otherwise throws std::runtime_error
// "관리자 입력 도우미 (Win32 <code>)", except for a dropped connection (109):
// "관리자 입력 구성요소와의 통신이 끊어졌습니다. 잠시 후 다시 시도해 주세요.
// (오류 코드 109)", and for a busy service (170): "관리자 입력 서비스가 다른
// 요청을 처리하고 있습니다. 잠시 후 다시 시도해 주세요. (오류 코드 170)".
void throw_if_helper_error(std::uint32_t code);

// The folder of the running program (/proc/self/exe); throws
// std::runtime_error with `failure` when it cannot be read.
std::filesystem::path program_folder(const char* failure);

}  // namespace remote::input
