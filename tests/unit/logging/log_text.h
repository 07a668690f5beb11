#pragma once
// Reading helper.log contents back in the logging tests.

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_file_system.h"

namespace tavrune::testing {

// Where the logging tests' fake file system holds helper.log.
inline const std::string kLogPath = "/pd/Tavrune/helper.log";

// The fake clock's initial system time, as a file line shows it.
inline constexpr std::string_view kFakeStamp = "2025-03-01T07:05:09.042Z";

// The messages of the file lines in `text`, in order. A line without a well-formed time stamp
// and tab shows as "<malformed: {line}>", a last line without its line feed as
// "<unterminated: {line}>", so that comparisons with the expected messages fail visibly.
inline std::vector<std::string> messagesOf(std::string_view text) {
  static const std::regex kLine(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z\t([^\n]*)$)");
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      out.push_back("<unterminated: " + std::string(text) + ">");
      break;
    }
    const std::string line(text.substr(0, end));
    std::smatch match;
    out.push_back(std::regex_match(line, match, kLine) ? match[1].str()
                                                       : "<malformed: " + line + ">");
    text.remove_prefix(end + 1);
  }
  return out;
}

// The messages in the fake file at `path`; none when it does not exist.
inline std::vector<std::string> messagesIn(const FakeFileSystem& fs, const std::string& path) {
  const std::optional<std::string> text = fs.contents(path);
  return text ? messagesOf(*text) : std::vector<std::string>{};
}

// One file line as HelperLog writes it.
inline std::string fileLine(std::string_view stamp, std::string_view message) {
  std::string out(stamp);
  out += '\t';
  out += message;
  out += '\n';
  return out;
}

}  // namespace tavrune::testing
