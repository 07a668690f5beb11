#include "service/owner/process_identity.h"

#include <algorithm>

namespace tavrune::owner {

ProcessLiveness processLiveness(platform::ProcessServices& processes, std::uint32_t pid,
                                std::uint64_t expectedStartTime) {
  std::optional<std::uint64_t> startTime;
  {
    auto process = processes.open(pid, platform::ProcessAccess::QueryLimitedInformation);
    if (!process) {
      return platform::isNoSuchProcess(process.error()) ? ProcessLiveness::Gone
                                                        : ProcessLiveness::Indeterminate;
    }
    startTime = processStartTime(*process.value());
  }
  if (!startTime) return ProcessLiveness::Indeterminate;
  return *startTime == expectedStartTime ? ProcessLiveness::Alive : ProcessLiveness::Gone;
}

std::optional<std::uint64_t> processStartTime(platform::Process& process) {
  auto time = process.creationTime();
  if (!time) return std::nullopt;
  return time.value();
}

bool waitForExitUntil(const platform::Clock& clock, platform::Process& process,
                      platform::MonotonicTime deadline) {
  const std::uint64_t millis =
      std::min(platform::wholeMillis(timeLeft(clock, deadline)), kMaxWaitMillis);
  const auto ended = process.wait(std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
  return ended && ended.value();
}

}  // namespace tavrune::owner
