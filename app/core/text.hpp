#pragma once
// Text measures and edits of the app. A "character" of a text is a UTF-16
// code unit, as the texts' limits are counted; code points are counted
// where a limit says so. Inputs are valid UTF-8 (texts from the channel,
// from JSON and from options are checked where they enter).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// Code points of a UTF-8 text; an invalid sequence counts as U+FFFD per byte.
std::vector<char32_t> codePoints(std::string_view text);
std::string toUtf8(char32_t codePoint);

std::size_t codePointCount(std::string_view text);
// UTF-16 code units: two for a code point above U+FFFF.
std::size_t utf16Length(std::string_view text);

// Unicode White_Space (U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t codePoint) noexcept;
// Without Unicode white space at both ends.
std::string trimUnicode(std::string_view text);

// Control characters: below 32 and 127 to 159.
bool isControlCharacter(char32_t codePoint) noexcept;
bool hasControlCharacter(std::string_view text);

// The longest start of `text` of at most `maxUnits` UTF-16 units that does
// not split a code point (a surrogate pair is never cut in half).
std::string cutUtf16(std::string_view text, std::size_t maxUnits);

// A whole decimal integer with an optional sign ("+" or "-"), within int64.
// Anything else, overflow included, fails with FormatFailure
// "잘못된 정수입니다: " followed by the text.
std::int64_t parseInteger(std::string_view text);

}  // namespace app
