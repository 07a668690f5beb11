#pragma once
// How the watchdog writes its lines: one call per line, given without the "[watchdog] " tag (the
// service's writer is logging::WatchdogLog::write, which adds it). Never fails towards the caller.
//
// `pidText` renders an optional process id as the lines show it: its decimal text (with a minus
// sign when negative), or "?" when there is none.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrune::watchdog {

using WatchdogLine = std::function<void(std::string_view line)>;

[[nodiscard]] inline std::string pidText(const std::optional<std::int64_t>& pid) {
  return pid ? std::to_string(*pid) : std::string("?");
}

}  // namespace tavrune::watchdog
