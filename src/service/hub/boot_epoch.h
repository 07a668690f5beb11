#pragma once
// The helper boot epoch: one unsigned 64-bit number that names this run of the service process.
// /ping hands it out and the owner routes compare it with the value the client expects.
//
// Value: the system time as nanoseconds since 1970-01-01 00:00:00 UTC, reduced modulo 2^64 (0 for
// a time before 1970), exclusive-or the process id shifted left by 32 bits, with the top bit and
// the two lowest bits cleared. So it is below 2^63 and a multiple of 4.
//
// It is computed on first use, not at start-up, and never changes afterwards.
//
// This process's own is part of the process's parts (service/assembly.h), on the system clock
// and the current process id.
//
// Thread safety: `BootEpoch::value` may be called from any number of threads at once; concurrent
// first callers all see the one value computed.

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace tavrune::hub {

// The epoch for a process with id `pid` whose first use came at `now`.
[[nodiscard]] std::uint64_t computeBootEpoch(platform::SystemTime now, std::uint32_t pid);

// A boot epoch computed once, on the first call of `value`, from `clock` and `processId`.
class BootEpoch {
 public:
  BootEpoch(const platform::Clock& clock, std::function<std::uint32_t()> processId);
  BootEpoch(const BootEpoch&) = delete;
  BootEpoch& operator=(const BootEpoch&) = delete;

  [[nodiscard]] std::uint64_t value() const;

 private:
  const platform::Clock& clock_;
  std::function<std::uint32_t()> processId_;
  mutable std::once_flag once_;
  mutable std::uint64_t value_ = 0;
};

}  // namespace tavrune::hub
