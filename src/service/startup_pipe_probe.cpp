#include "service/startup_pipe_probe.h"

#include <string>

#include "logging/line_cut.h"
#include "pipe_probe/pipe_probe.h"

namespace tavrune::service {

void startStartupPipeProbe(ServiceRuntime& runtime, logging::HelperLog& log,
                           const pipe_probe::PipeProbeDeps& deps) {
  const Status posted =
      runtime.blocking().post([&log, deps] { pipe_probe::runStartupPipeProbe(log, deps); });
  if (!posted) {
    log.append(logging::cutLine("[startup-pipe-probe] not started: " + posted.error().fullText()));
  }
}

}  // namespace tavrune::service
