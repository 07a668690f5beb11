/*
 * Builds the probe state on first use and gives up its ownership, so it is never destroyed.
 */
#include "pipe_probe/probe_state.h"

#include <memory>

namespace tavrune::pipe_probe {

PipeProbeState& processPipeProbeState() {
  static PipeProbeState* const state = std::make_unique<PipeProbeState>().release();
  return *state;
}

}  // namespace tavrune::pipe_probe
