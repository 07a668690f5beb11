#include "pipe_probe/startup_probe.h"

#include <string>

#include "logging/line_cut.h"
#include "pipe_probe/probe_result.h"

namespace tavrune::pipe_probe {

void runStartupPipeProbe(logging::HelperLog& log, const PipeProbeDeps& deps) {
  // Written before the probe, so the log shows an attempt even when no result follows.
  log.append(kStartupBeginLine);
  const Result<PipeProbeResult> result = runPipeProbe(deps);
  if (!result) return;
  log.append(
      logging::cutLine(std::string(kStartupResultPrefix) + pipeProbeJsonOrFallback(*result)));
}

}  // namespace tavrune::pipe_probe
