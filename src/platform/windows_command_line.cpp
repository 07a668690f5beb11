#include "platform/windows_command_line.h"

#include <cstddef>

namespace tavrune::platform {

Result<std::string> windowsCommandLine(std::string_view path, std::string_view arg) {
  if (path.find('\0') != std::string_view::npos || arg.find('\0') != std::string_view::npos) {
    return plainError(kNulInCommandLineText);
  }
  const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;

  std::string line;
  line.reserve(path.size() + arg.size() + 8);
  line += '"';
  line += path;
  line += "\" ";
  if (enclose) line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The backslashes before a quote are doubled and one more escapes the quote itself.
      if (c == '"') line.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    line += c;
  }
  if (enclose) {
    line.append(backslashes, '\\');
    line += '"';
  }
  return line;
}

}  // namespace tavrune::platform
