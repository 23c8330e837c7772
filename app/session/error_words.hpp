#pragma once
// The error texts a person reads while connecting, in a session and at its
// end, in the app's own words.
//
// The runner, the session engine and the network speak English ("Connect to
// LAN host failed (errno 111)", "LAN signaling deadline exceeded", a Qt
// network error); the app shows each of them in Korean that says what
// happened and what the person can do. A text that already holds Korean is
// the system's own and stays as it is. The original text is what the error
// report carries (LanController::reportedError).

#include <string>
#include <string_view>

namespace app {

// What a person can do when nothing better is known: try again, and send
// the error report (its button stands beside the text) when it keeps
// happening.
inline constexpr char kUnknownFailureText[] =
    "작업을 마치지 못했습니다. 다시 시도해 보시고, 계속되면 '오류 보고'로 알려 주세요.";

// The text in the app's words; Korean texts as they are.
std::string inAppWords(std::string text);

// Whether a shown text (in the app's words) is worth an error report: not
// for an ordinary outcome that the person or the other side caused and the
// text itself explains (a code that was mistyped or names no PC, the own
// code, control ended by the host, a cancelled connection).
bool worthReporting(std::string_view shown) noexcept;

// Whether the text holds a Hangul syllable or letter.
bool hasKorean(std::string_view text) noexcept;

}  // namespace app
