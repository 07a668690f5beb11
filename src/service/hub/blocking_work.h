#pragma once
// How a handler hands blocking work (process, file and pipe work) to the runtime's blocking pool
// without knowing the runtime: a function that queues `task` and fails when it cannot (no pool,
// or no thread to run it). A task that was queued runs once, on a pool thread; a queued task may
// also be dropped unrun when the pool shuts down, which destroys it.

#include <functional>

#include "platform/result.h"

namespace tavrune::hub {

using PostBlocking = std::function<Status(std::function<void()> task)>;

}  // namespace tavrune::hub
