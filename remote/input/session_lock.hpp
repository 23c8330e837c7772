#pragma once
// Locking the user's desktop session: the system action that the viewer may
// ask for with input control. logind does it for the session this process
// belongs to (LockSession on org.freedesktop.login1 over the system bus).

#include <cstdint>

namespace remote::input {

// 0 when logind took the request; 50 when there is no system bus, no logind
// or this process is in no logind session; 5 when logind refused; 31 for any
// other failure of the call.
std::uint32_t lock_user_session();

}  // namespace remote::input
