/*
 * Mixes the clock's time with the process id into one number, computed by the first caller and
 * then kept for every later one.
 */
#include "service/hub/boot_epoch.h"

#include <utility>

namespace tavrune::hub {

std::uint64_t computeBootEpoch(platform::SystemTime now, std::uint32_t pid) {
  const std::uint64_t ticks = now.ticksSince1601;
  // Unsigned multiplication wraps, which is the reduction modulo 2^64.
  const std::uint64_t nanosSince1970 =
      ticks < platform::kUnixEpochAsFileTime ? 0 : (ticks - platform::kUnixEpochAsFileTime) * 100;
  // One tick after 1970 with pid 1 gives 100 ^ 4294967296 = 4294967396, which the mask leaves
  // unchanged.
  return (nanosSince1970 ^ (std::uint64_t{pid} << 32)) & 0x7FFF'FFFF'FFFF'FFFCULL;
}

BootEpoch::BootEpoch(const platform::Clock& clock, std::function<std::uint32_t()> processId)
    : clock_(clock), processId_(std::move(processId)) {}

std::uint64_t BootEpoch::value() const {
  std::call_once(once_, [this] { value_ = computeBootEpoch(clock_.systemNow(), processId_()); });
  return value_;
}

}  // namespace tavrune::hub
