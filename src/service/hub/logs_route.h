#pragma once
// GET /logs: the recent-log ring of the log sink as text.
//
// The entries, oldest first, are joined with one "\n" between consecutive entries and nothing
// before the first or after the last. Each entry already ends with its own line feed, so entries
// are separated by an empty line and a non-empty answer ends with a line feed. Answer: status
// 200, Content-Type "text/plain" (without charset).
//
// Thread safety: the handler calls `snapshot` (which takes the ring's lock only while copying)
// and joins afterwards; `snapshot` must be callable from any thread (`LogSink::snapshot` is).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/http_message.h"
#include "service/hub/route_handlers.h"

namespace tavrune::hub {

inline constexpr std::string_view kTextPlain = "text/plain";

// The ring's entries, oldest first.
using LogSnapshot = std::function<std::vector<std::string>()>;

[[nodiscard]] HttpResponse logsAnswer(const std::vector<std::string>& entries);

[[nodiscard]] PlainHandler makeLogsHandler(LogSnapshot snapshot);

}  // namespace tavrune::hub
