#pragma once
// Checks on processes named by process id and start time, and the path rule for executables.
//
// Process ids are reused, so a process is only ever named by its id together with its creation
// time (100-ns units since 1601-01-01 UTC, compared for equality only).
//
// - `processLiveness`: opens the process for query only. Opening fails with "no such process":
//   `Gone`; any other failure: `Indeterminate`. Creation time unreadable: `Indeterminate`; equal
//   to the expected one: `Alive`; otherwise `Gone` (the id was reused). A process that has ended
//   but whose process object still exists reads `Alive`: this proves identity, not running state.
// - `processStartTime`: the creation time of an open process, or nothing when unreadable.
// - `waitForExitUntil`: waits for the end of the process until `deadline` (the time left in
//   whole milliseconds, truncated, capped at 4294967295); true only when the end was observed.
//   A failing wait counts as not ended.
// - `pathsMatch`: whether two executable paths name the same file by the path rule: each text
//   loses every leading repetition of the four characters `\\?\`, is mapped with the full
//   Unicode lower-case mapping, and the two results are compared byte for byte. Nothing else is
//   normalised (slashes, 8.3 names, trailing dots and the `\\?\UNC\` form stand as they are).
//
// Every process handle opened here is closed before the call returns. Nothing here logs or
// reports an error: platform failures are folded into the values above.
//
// Thread safety: stateless; may run on any number of threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/processes.h"

namespace tavrune::owner {

enum class ProcessLiveness { Alive, Gone, Indeterminate };

inline constexpr std::string_view kExtendedPathPrefix = "\\\\?\\";
inline constexpr std::uint64_t kMaxWaitMillis = 4294967295ULL;

[[nodiscard]] ProcessLiveness processLiveness(platform::ProcessServices& processes,
                                              std::uint32_t pid, std::uint64_t expectedStartTime);

[[nodiscard]] std::optional<std::uint64_t> processStartTime(platform::Process& process);

[[nodiscard]] bool waitForExitUntil(const platform::Clock& clock, platform::Process& process,
                                    platform::MonotonicTime deadline);

// The text that `pathsMatch` compares: prefixes stripped, then lower-cased.
[[nodiscard]] std::string normalisedExecutablePath(std::string_view path);
[[nodiscard]] bool pathsMatch(std::string_view a, std::string_view b);

}  // namespace tavrune::owner
