#pragma once
// GET /logs: the recent-log ring of the log sink as text.
//
// The entries, oldest first, are joined with one "\n" between consecutive entries and nothing
// before the first or after the last. Each entry already ends with its own line feed, so entries
// are separated by an empty line and a non-empty answer ends with a line feed. Answer: status
// 200, Content-Type "text/plain" (without charset).
//
// Thread safety: the handler calls `text`, which must be callable from any thread
// (`LogSink::joined` is: it takes the ring's lock only while copying).

#include <functional>
#include <string>
#include <string_view>

#include "service/hub/http_message.h"

namespace tavrune::hub {

inline constexpr std::string_view kTextPlain = "text/plain";

// What goes between two consecutive entries.
inline constexpr std::string_view kLogEntrySeparator = "\n";

// The ring's entries, oldest first, joined with the separator given, in one string.
using LogText = std::function<std::string(std::string_view separator)>;

[[nodiscard]] HttpResponse logsAnswer(std::string body);

[[nodiscard]] RouteAction makeLogsHandler(LogText text);

}  // namespace tavrune::hub
