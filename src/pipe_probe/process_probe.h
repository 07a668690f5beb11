#pragma once
// The pipe probe on the real platform: this process's guard and counter, its pipes, the system
// clock and threads, and its process id.
//
// Thread safety: may be called from any thread; every call gives the same process-wide parts.

#include "pipe_probe/pipe_probe.h"

namespace tavrune::pipe_probe {

[[nodiscard]] PipeProbeDeps processPipeProbeDeps();

}  // namespace tavrune::pipe_probe
