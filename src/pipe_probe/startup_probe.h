#pragma once
// The start-up pipe probe: one probe when the service starts, told in helper.log only.
//
// Writes kStartupBeginLine, runs the probe, then writes "[startup-pipe-probe] result {json}"
// with the result's JSON (probe_result.h; {"error":"probe serialize failed"} when it cannot be
// produced). A probe without a result (its worker could not be started) writes no result line.
// Both lines go straight to helper.log: not through the log sink, so GET /logs never shows them.
//
// Thread safety: blocks the calling thread (a blocking-pool thread) for the probe's time.

#include <string_view>

#include "logging/helper_log.h"
#include "pipe_probe/pipe_probe.h"

namespace tavrune::pipe_probe {

inline constexpr std::string_view kStartupBeginLine = "[startup-pipe-probe] begin";
inline constexpr std::string_view kStartupResultPrefix = "[startup-pipe-probe] result ";

void runStartupPipeProbe(logging::HelperLog& log, const PipeProbeDeps& deps);

}  // namespace tavrune::pipe_probe
