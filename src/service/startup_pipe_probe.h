#pragma once
// Starts the start-up pipe probe (pipe_probe/pipe_probe.h) as a detached task on the
// runtime's blocking pool. When the task cannot be queued, the line
// "[startup-pipe-probe] not started: {error}" goes to helper.log instead and the service goes on
// without the probe.
//
// Thread safety: returns at once; the probe runs on a pool thread. `log` and everything in
// `deps` must outlive the task (the process's own do).

#include "logging/helper_log.h"
#include "pipe_probe/pipe_probe.h"
#include "service/runtime.h"

namespace tavrune::service {

void startStartupPipeProbe(ServiceRuntime& runtime, logging::HelperLog& log,
                           const pipe_probe::PipeProbeDeps& deps);

}  // namespace tavrune::service
