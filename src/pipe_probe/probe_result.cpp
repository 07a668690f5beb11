/*
 * Fills in the failure half of a probe result; the two ready-made answers start from a default
 * result and go through the same function.
 */
#include "pipe_probe/probe_result.h"

#include <utility>

namespace tavrune::pipe_probe {

void recordFailure(PipeProbeResult& result, std::string_view layer, std::string text) {
  // The layer alone marks a recorded failure, so layer and text are set as a pair or not at all.
  if (result.errorLayer) return;
  result.errorLayer = std::string(layer);
  result.error = std::move(text);
}

PipeProbeResult busyResult() {
  PipeProbeResult result;
  recordFailure(result, kLayerBusy, std::string(kBusyText));
  return result;
}

PipeProbeResult joinFailedResult() {
  PipeProbeResult result;
  recordFailure(result, kLayerJoin, std::string(kJoinText));
  return result;
}

}  // namespace tavrune::pipe_probe
