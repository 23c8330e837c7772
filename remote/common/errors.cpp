#include "remote/common/errors.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>

namespace remote {

std::uint32_t win32_status_from_errno(int err) noexcept {
    switch (err) {
    case 0: return status::kSuccess;
    case ENOENT:
    case ENOTDIR: return status::kFileNotFound;
    case EACCES:
    case EPERM: return status::kAccessDenied;
    case ENOMEM: return status::kNotEnoughMemory;
    case EBADMSG:
    case EPROTO: return status::kInvalidData;
    case ENOSYS:
    case EOPNOTSUPP: return status::kNotSupported;
    case EINVAL:
    case EBADF:
    case ENAMETOOLONG: return status::kInvalidParameter;
    case EPIPE:
    case ECONNRESET: return status::kBrokenPipe;
    case ENOBUFS:
    case EMSGSIZE: return status::kInsufficientBuffer;
    case EBUSY: return status::kBusy;
    case EEXIST: return status::kAlreadyExists;
    case ENOEXEC: return status::kBadExeFormat;
    case EAGAIN: return status::kNoData;
    case ENOTCONN:
    case ECONNREFUSED: return status::kPipeNotConnected;
    case ECANCELED:
    case EINTR: return status::kOperationAborted;
    case ETIMEDOUT: return status::kTimeout;
    default: return status::kInternalError;
    }
}

void throw_win32_failure(std::uint32_t code, std::string_view operation) {
    throw std::runtime_error(std::string(operation) + " failed (Win32 " + std::to_string(code) + ")");
}

void throw_errno_failure(std::string_view step, int err) {
    throw std::runtime_error(std::string(step) + " failed (errno " + std::to_string(err) + ")");
}

void throw_last_errno(std::string_view step) { throw_errno_failure(step, errno); }

void throw_wsa_failure(std::string_view step, int code) { remote::throw_errno_failure(step, code); }

}  // namespace remote
