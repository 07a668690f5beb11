/*
 * Joins the process-wide probe state with the system's pipes, clock, threads and process id; the
 * initializers are positional, so their order matters.
 */
#include "pipe_probe/process_probe.h"

#include "platform/process_info.h"

namespace tavrune::pipe_probe {

PipeProbeDeps processPipeProbeDeps() {
  return PipeProbeDeps{processPipeProbeState(), platform::systemPipes(), platform::systemClock(),
                       platform::systemThreads(), platform::currentProcessId()};
}

}  // namespace tavrune::pipe_probe
