#pragma once
// Reading a process's start time from /proc and turning it into the creation-time units the
// service compares: 100-ns units since 1601-01-01 UTC.
//
// The value is computed as
//   116444736000000000 + btime * 10^7 + starttime * 10^7 / ticks
// where btime is the boot time in seconds since 1970 ("btime" line of /proc/stat), starttime
// the 22nd field of /proc/{pid}/stat (clock ticks after boot) and ticks sysconf(_SC_CLK_TCK).
// Anyone can compute the same number for a process from the same files, so two readers agree
// exactly. btime is whole seconds and follows steps of the system clock, so the value is an
// identity to compare for equality, not a precise clock time.
//
// The kernel computes btime as the whole seconds of the system clock minus the time since boot
// (CLOCK_REALTIME - CLOCK_BOOTTIME), the same at every instant until the clock steps. Reading the
// two clocks gives the same number without generating all of /proc/stat (tens of microseconds
// on every start-time read); /proc/stat is read when the clocks cannot tell.
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace tavrune::platform::posix {

// The starttime field (22nd) of a /proc/{pid}/stat line. The command name (2nd field) is in
// parentheses and may itself contain spaces and ')', so fields are counted from the last ')'.
[[nodiscard]] std::optional<std::uint64_t> parseStartTicks(std::string_view statLine);

// The value of the "btime" line of /proc/stat.
[[nodiscard]] std::optional<std::uint64_t> parseBootSeconds(std::string_view procStat);

// The whole seconds of CLOCK_REALTIME - CLOCK_BOOTTIME, from a boot-clock reading taken between
// two system-clock readings (nanoseconds). The difference lies between the two bounds; when they
// fall in different seconds (a reading at a second's edge, or the system clock stepped between
// them) there is no answer.
[[nodiscard]] std::optional<std::uint64_t> bootSecondsBetween(std::int64_t realBefore,
                                                              std::int64_t bootTime,
                                                              std::int64_t realAfter);

// btime from the two clocks, as /proc/stat would show it now; nothing when the clocks cannot be
// read or cannot tell.
[[nodiscard]] std::optional<std::uint64_t> bootSecondsFromClocks();

// The formula above; `ticksPerSecond` must not be 0.
[[nodiscard]] std::uint64_t fileTimeFromBoot(std::uint64_t bootSeconds, std::uint64_t startTicks,
                                             std::uint64_t ticksPerSecond);

// The start time of process `pid` by the formula above. The caller must make sure that `pid`
// still names the process it means once the files have been read: a process id may have been
// reused in between.
[[nodiscard]] Result<std::uint64_t> readProcessStartTime(std::uint32_t pid);

}  // namespace tavrune::platform::posix
