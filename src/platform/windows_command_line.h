#pragma once
// The command line with which the core is started on Windows, built as plain text so that the
// quoting can be checked on any platform.
//
// The line is the path enclosed in double quotes, one space, then the one argument written so
// that the standard Windows argument parsing (CommandLineToArgvW and the C runtime's) gives it
// back unchanged as a single argument:
// - it is enclosed in double quotes when it is empty or contains a space or a tab;
// - every double quote is written as a backslash and the quote, and the backslashes directly
//   before it are doubled;
// - when it is enclosed, the backslashes directly before the closing quote are doubled too;
// - every other character, backslashes elsewhere included, is copied unchanged.
// The path is copied as it stands inside its quotes.
//
// Text is UTF-8 in and out; the caller converts the result for CreateProcessW. A NUL anywhere in
// the path or the argument would cut the line short at that point, so it is refused with an
// invalid-input error: code 0 and the text kNulInCommandLineText.
//
// Thread safety: a pure function.
//
// Example:
//
//   windowsCommandLine(R"(C:\core\core.exe)", R"(say "hi" C:\dir\)")
//     // R"("C:\core\core.exe" "say \"hi\" C:\dir\\")"

#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavrune::platform {

inline constexpr std::string_view kNulInCommandLineText =
    "invalid input: the path or the argument contains a NUL character";

[[nodiscard]] Result<std::string> windowsCommandLine(std::string_view path, std::string_view arg);

}  // namespace tavrune::platform
