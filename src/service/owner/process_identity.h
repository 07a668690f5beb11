#pragma once
// Checks on processes named by process id and start time.
//
// Process ids are reused, so a process is only ever named by its id together with its creation
// time (100-ns units since 1601-01-01 UTC, compared for equality only). Every process handle
// opened here is closed before the call returns, but the one `openIfAlive` hands over. Nothing
// here logs or reports an error: platform failures are folded into the values returned.
//
// Thread safety: stateless; may run on any number of threads at once.
//
// Misuse: reading `Alive` as "still running": it proves identity only (a process that has ended
// but whose process object still exists reads `Alive`).
//
// Example:
//
//   if (processLiveness(processes, request.owner) != ProcessLiveness::Alive) {
//     return NotLaunched{std::string(kRequesterExitedBeforeSpawn)};
//   }

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "platform/processes.h"

namespace tavrune::owner {

// An owner, the GUI process an owner request speaks for, named so. Ordered by pid, then start
// time (the generation history keys on it).
struct OwnerRef {
  std::uint32_t pid = 0;
  std::uint64_t startTime = 0;

  friend bool operator==(OwnerRef, OwnerRef) = default;
  friend auto operator<=>(OwnerRef, OwnerRef) = default;
};

enum class ProcessLiveness { Alive, Gone, Indeterminate };

inline constexpr std::uint64_t kMaxWaitMillis = 4294967295ULL;

// Opens the process for query only. Opening fails with "no such process": `Gone`; any other
// failure: `Indeterminate`. Creation time unreadable: `Indeterminate`; equal to the expected one:
// `Alive`; otherwise `Gone` (the id was reused).
[[nodiscard]] ProcessLiveness processLiveness(platform::ProcessServices& processes,
                                              std::uint32_t pid, std::uint64_t expectedStartTime);
[[nodiscard]] inline ProcessLiveness processLiveness(platform::ProcessServices& processes,
                                                     OwnerRef owner) {
  return processLiveness(processes, owner.pid, owner.startTime);
}

struct OpenedLiveness {
  ProcessLiveness liveness = ProcessLiveness::Indeterminate;
  std::unique_ptr<platform::Process> process;  // present exactly when `Alive`
};
// The same check with the process opened for `access` (which must include query), the open
// process kept for the caller when it reads `Alive`.
[[nodiscard]] OpenedLiveness openIfAlive(platform::ProcessServices& processes, OwnerRef owner,
                                         platform::ProcessAccess access);

// The creation time of an open process, or nothing when unreadable.
[[nodiscard]] std::optional<std::uint64_t> processStartTime(platform::Process& process);

// Waits for the end until `deadline` (the time left in whole milliseconds, truncated, capped at
// kMaxWaitMillis); true only when the end was observed. A failing wait counts as not ended.
[[nodiscard]] bool waitForExitUntil(const platform::Clock& clock, platform::Process& process,
                                    platform::MonotonicTime deadline);

}  // namespace tavrune::owner
