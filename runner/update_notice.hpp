#pragma once
// The word on screen while an in-app update installs. The program that
// started the update's installer has to end before the installer puts the
// new copy in its place and starts it; between the two no window of the
// program would exist. So before it ends, the program starts this notice: a
// small window in a process of its own (its own executable, started with
// kUpdateNoticeOption) that says the program restarts and stays until the new
// copy of the same profile folder is up, that is until a process other than
// the ending one listens as the folder's instance. When no new copy comes
// within kUpdateNoticeLimit after the ending program is gone (the installer
// failed; its log says why), the notice closes as well. The notice holds no
// lock and no descriptor of the program: the installer and the new copy never
// wait for it.
//
// Threads: the GUI thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace runner {

// Followed by the process id of the ending program.
inline constexpr char kUpdateNoticeOption[] = "--update-notice=";
inline constexpr char kUpdateNoticeText[] = "업데이트를 설치하고 있습니다. 잠시 후 다시 시작합니다.";
inline constexpr char kUpdateNoticeTitle[] = "ZERAV · 업데이트";
inline constexpr std::chrono::seconds kUpdateNoticeLimit{120};

// Starts the notice from `program` for this process and `profile_folder`.
// Returns a descriptor (close-on-exec) that becomes readable once the notice
// shows (one byte) or has failed (the end of the file); -1 when it could not
// be started.
int start_update_notice(const std::filesystem::path& program, const std::string& profile_folder);

// Whether the program's arguments ask for the notice.
bool update_notice_requested(const std::vector<std::string>& arguments);

// The notice's process, from main: shows the window, tells descriptor 3 once
// it shows, and returns the exit code once the new copy is up.
int run_update_notice(int argc, char** argv, const std::vector<std::string>& arguments);

}  // namespace runner
