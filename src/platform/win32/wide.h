#pragma once
// UTF-8 <-> UTF-16 conversion for the Windows API.
//
// `toWide` and `toUtf8` are strict: ill-formed input (invalid UTF-8, or a lone surrogate in
// UTF-16) fails with ERROR_NO_UNICODE_TRANSLATION (1113) instead of being altered, so that a path
// or a name never silently turns into a different one. `toUtf8Lossy` is for texts that are only
// shown (system messages, service arguments): it replaces ill-formed parts with U+FFFD.
// Input longer than the API can take in one call (more than INT_MAX units) fails with
// ERROR_ARITHMETIC_OVERFLOW (534); `toUtf8Lossy` gives an empty string for it.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavrune::platform::win32 {

[[nodiscard]] Result<std::wstring> toWide(std::string_view utf8);
[[nodiscard]] Result<std::string> toUtf8(std::wstring_view utf16);
[[nodiscard]] std::string toUtf8Lossy(std::wstring_view utf16);

}  // namespace tavrune::platform::win32
