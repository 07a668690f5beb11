/*
 * Reads the UTC system clock as one 64-bit count of 100-nanosecond steps since 1601.
 */
#include "platform/system_time.h"

#include <windows.h>

namespace tavrune::platform::detail {

SystemTime readSystemTime() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  return SystemTime{(static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime};
}

}  // namespace tavrune::platform::detail
