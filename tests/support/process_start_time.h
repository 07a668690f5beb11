#pragma once
// The start time of process `pid` read the way the service reads it (opened by its id, asked for
// its creation time); nothing when it cannot be read.

#include <cstdint>
#include <optional>

#include "platform/processes.h"
#include "platform/system.h"

namespace tavrune::testsupport {

inline std::optional<std::uint64_t> processStartTime(int pid) {
  auto process = platform::realSystem().processes.open(
      static_cast<std::uint32_t>(pid), platform::ProcessAccess::QueryLimitedInformation);
  if (!process) return std::nullopt;
  auto time = process.value()->creationTime();
  if (!time) return std::nullopt;
  return time.value();
}

}  // namespace tavrune::testsupport
