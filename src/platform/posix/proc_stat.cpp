/*
 * Builds a process's start time from the start ticks in its stat line and the second at which the
 * system booted. readProcessStartTime drives the rest: it reads the stat file, has the ticks
 * parsed out, asks the clocks for the boot second, turns to /proc/stat only when they give none,
 * and combines the results with the tick rate. The parsers work on text handed to them and return
 * nothing when it does not fit, which readProcessStartTime reports as EIO.
 */
#include "platform/posix/proc_stat.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/os_error.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/unique_fd.h"

namespace tavrune::platform::posix {
namespace {

// The 11644473600 seconds from 1601 to 1970, in 100-ns units.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000ULL;

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Reads until read returns 0, since files under /proc do not report their length beforehand. An
// interrupted read is repeated and keeps the text gathered so far.
Result<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return lastError();
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// /proc files are parsed by the code above; a line that does not parse is a kernel format this
// code does not know.
Error unreadable() {
  return osError(EIO);
}

}  // namespace

std::optional<std::uint64_t> parseStartTicks(std::string_view statLine) {
  const std::size_t close = statLine.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = statLine.substr(close + 1);
  // After the name come field 3 (state) onwards; starttime is field 22, the 20th of these.
  constexpr int kFieldsAfterName = 20;
  for (int field = 1;; ++field) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::size_t end = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, end);
    if (field == kFieldsAfterName) return parseNumber(value);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
    // `rest` still begins with the delimiter found above, so front() is valid. A newline here
    // means the line ended before field 22, and fields of a following line must not be counted.
    if (rest.front() == '\n') return std::nullopt;
  }
}

std::optional<std::uint64_t> parseBootSeconds(std::string_view procStat) {
  constexpr std::string_view kKey = "btime ";
  while (!procStat.empty()) {
    const std::size_t end = procStat.find('\n');
    const std::string_view line = procStat.substr(0, end);
    // The first line with the key decides: if its value is not all digits the result is nothing,
    // and later lines are not tried.
    if (line.starts_with(kKey)) return parseNumber(line.substr(kKey.size()));
    if (end == std::string_view::npos) break;
    procStat.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> bootSecondsBetween(std::int64_t realBefore, std::int64_t bootTime,
                                                std::int64_t realAfter) {
  constexpr std::int64_t kNanosPerSecond = 1000000000;
  // With this order both differences are zero or more, so the divisions round down and the cast to
  // unsigned keeps the value.
  if (realAfter < realBefore || realBefore < bootTime) return std::nullopt;
  const std::int64_t low = (realBefore - bootTime) / kNanosPerSecond;
  const std::int64_t high = (realAfter - bootTime) / kNanosPerSecond;
  // Bounds of 5.2 s and 5.3 s both give 5; bounds of 5.9 s and 6.1 s give 5 and 6, so the boot
  // second is unknown.
  if (low != high) return std::nullopt;
  return static_cast<std::uint64_t>(low);
}

std::optional<std::uint64_t> bootSecondsFromClocks() {
  const auto nanos = [](clockid_t clock) -> std::optional<std::int64_t> {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) return std::nullopt;
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  };
  // A reading at a second's edge fails only once in a very long while; the next one is clear.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The boot clock must be read between the two system clock readings, or they would not bound
    // the difference. An unreadable clock ends the attempts at once; only an unclear result is
    // tried again.
    const auto before = nanos(CLOCK_REALTIME);
    const auto boot = nanos(CLOCK_BOOTTIME);
    const auto after = nanos(CLOCK_REALTIME);
    if (!before || !boot || !after) return std::nullopt;
    if (const auto seconds = bootSecondsBetween(*before, *boot, *after)) return seconds;
  }
  return std::nullopt;
}

// For example 250 ticks at 100 per second give 2 * 10^7 for the whole seconds and 50 * 10^7 / 100
// = 5000000 for the rest, 2.5 s in all. The last division rounds down.
std::uint64_t fileTimeFromBoot(std::uint64_t bootSeconds, std::uint64_t startTicks,
                               std::uint64_t ticksPerSecond) {
  // Whole seconds and the remainder apart, so that large tick counts cannot overflow.
  return kUnixEpochAsFileTime + bootSeconds * kFileTimeUnitsPerSecond +
         (startTicks / ticksPerSecond) * kFileTimeUnitsPerSecond +
         (startTicks % ticksPerSecond) * kFileTimeUnitsPerSecond / ticksPerSecond;
}

Result<std::uint64_t> readProcessStartTime(std::uint32_t pid) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure; stopping here also keeps a zero divisor out of
  // fileTimeFromBoot.
  if (ticks <= 0) return osError(EINVAL);

  TAVRUNE_ASSIGN_OR_RETURN(const auto statLine,
                           readWholeFile("/proc/" + std::to_string(pid) + "/stat"));
  const auto startTicks = parseStartTicks(statLine);
  if (!startTicks) return unreadable();

  auto bootSeconds = bootSecondsFromClocks();
  if (!bootSeconds) {
    TAVRUNE_ASSIGN_OR_RETURN(const auto procStat, readWholeFile("/proc/stat"));
    bootSeconds = parseBootSeconds(procStat);
    if (!bootSeconds) return unreadable();
  }

  return fileTimeFromBoot(*bootSeconds, *startTicks, static_cast<std::uint64_t>(ticks));
}

}  // namespace tavrune::platform::posix
