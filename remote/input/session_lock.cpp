#include "remote/input/session_lock.hpp"

#include <errno.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include "remote/common/errors.hpp"

namespace remote::input {
namespace {

using status::kAccessDenied;
using status::kNotSupported;
constexpr std::uint32_t kGeneralFailure = 31;  // ERROR_GEN_FAILURE

struct BusRef {
    sd_bus* bus = nullptr;
    ~BusRef() { sd_bus_flush_close_unref(bus); }
};

struct SessionName {
    char* text = nullptr;
    ~SessionName() { ::free(text); }
};

}  // namespace

std::uint32_t lock_user_session() {
    SessionName session;
    if (sd_pid_get_session(0, &session.text) < 0 || !session.text) return kNotSupported;
    BusRef bus;
    if (sd_bus_open_system(&bus.bus) < 0) return kNotSupported;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "LockSession", &error, &reply, "s",
                                     session.text);
    sd_bus_message_unref(reply);
    std::uint32_t result = 0;
    if (r < 0) {
        if (sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) || r == -EACCES || r == -EPERM) {
            result = kAccessDenied;
        } else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                   sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) || r == -ENOENT ||
                   r == -ECONNREFUSED) {
            result = kNotSupported;
        } else {
            result = kGeneralFailure;
        }
    }
    sd_bus_error_free(&error);
    return result;
}

}  // namespace remote::input
