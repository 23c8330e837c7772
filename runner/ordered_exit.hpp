#pragma once
// The ordered end of a process that something ends with exit() while its
// work still runs. Qt's xcb layer calls exit(1) on the GUI thread when the X
// server goes away; exit() then runs the exit handlers (the destructors of
// statics) while the session thread still writes its report with them. The
// hook installed here runs before every exit handler that was registered
// before it: while armed, it stops the work first and then ends the process
// with exit's status without running the rest.

#include <chrono>
#include <functional>

namespace runner {

// Registers the hook once. Call it after everything whose exit handlers the
// stop needs was initialised (the QApplication, which also opened the
// display). libcrypto registers no exit handler in our programs
// (remote/common/openssl_setup.cpp).
void install_ordered_exit();

// From now on an exit() on this thread runs `stop` and then ends the process
// with exit's status at once. The stop gets `limit`; past it the process ends
// anyway (its work abandoned). An exit() on any other thread ends the process
// at once: the stop belongs to this thread, which is still running. Replaces
// an earlier arming.
void arm_ordered_exit(std::function<void()> stop, std::chrono::milliseconds limit);

// exit() is ordinary again (the normal end of main).
void disarm_ordered_exit();

}  // namespace runner
