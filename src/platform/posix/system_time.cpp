#include "platform/system_time.h"

#include <ctime>

namespace tavrune::platform::detail {

SystemTime readSystemTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // 100-ns ticks relative to 1970, then moved to 1601; times before 1601 read as 0.
  const std::int64_t ticksSinceUnix = static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 +
                                      static_cast<std::int64_t>(ts.tv_nsec / 100);
  const auto offset = static_cast<std::int64_t>(kUnixEpochAsFileTime);
  if (ticksSinceUnix < -offset) return SystemTime{0};
  return SystemTime{static_cast<std::uint64_t>(ticksSinceUnix + offset)};
}

}  // namespace tavrune::platform::detail
