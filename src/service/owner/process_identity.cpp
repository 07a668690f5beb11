/*
 * Decides whether a pid still names the expected process by opening it and comparing creation
 * times, and waits for a process to end within a deadline. The plain liveness check runs through
 * the opening one and lets the returned handle close at once.
 */
#include "service/owner/process_identity.h"

#include <algorithm>
#include <utility>

namespace tavrune::owner {

OpenedLiveness openIfAlive(platform::ProcessServices& processes, OwnerRef owner,
                           platform::ProcessAccess access) {
  auto process = processes.open(owner.pid, access);
  if (!process) {
    return {platform::isNoSuchProcess(process.error()) ? ProcessLiveness::Gone
                                                       : ProcessLiveness::Indeterminate,
            nullptr};
  }
  // The time is read through the same handle the caller receives, so the check and any later use
  // concern one process even if the pid is reused.
  const std::optional<std::uint64_t> startTime = processStartTime(*process.value());
  if (!startTime) return {ProcessLiveness::Indeterminate, nullptr};
  if (*startTime != owner.startTime) return {ProcessLiveness::Gone, nullptr};
  return {ProcessLiveness::Alive, std::move(process.value())};
}

ProcessLiveness processLiveness(platform::ProcessServices& processes, std::uint32_t pid,
                                std::uint64_t expectedStartTime) {
  return openIfAlive(processes, {pid, expectedStartTime},
                     platform::ProcessAccess::QueryLimitedInformation)
      .liveness;
}

std::optional<std::uint64_t> processStartTime(platform::Process& process) {
  auto time = process.creationTime();
  if (!time) return std::nullopt;
  return time.value();
}

bool waitForExitUntil(const platform::Clock& clock, platform::Process& process,
                      platform::MonotonicTime deadline) {
  // Truncation means 2.7 ms left waits 2 ms, so false can come slightly before the deadline.
  const std::uint64_t millis =
      std::min(platform::wholeMillis(timeLeft(clock, deadline)), kMaxWaitMillis);
  const auto ended = process.wait(std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
  return ended && ended.value();
}

}  // namespace tavrune::owner
