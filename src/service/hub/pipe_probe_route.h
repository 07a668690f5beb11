#pragma once
// GET /pipe-probe: runs a pipe probe as a task on the blocking pool and answers its result.
//
// Answer: status 200, Content-Type "application/json", the result's JSON with its members in the
// probe's fixed order (probe_result.h), not sorted. When the task ends without a result (it could
// not be queued, was dropped unrun, its probe had no result or it failed abnormally) the answer
// is the JSON of `joinFailedResult`: all booleans false, "error_layer" "join", "error" "probe
// worker join error", "pipe_name" "".
//
// Thread safety: the handler may be called on any number of threads; each call queues its own
// task, whose probe is serialised by the probe's own guard.

#include <functional>

#include "pipe_probe/probe_result.h"
#include "platform/result.h"
#include "service/hub/blocking_task.h"
#include "service/hub/http_message.h"

namespace tavrune::hub {

// Runs one probe on the calling thread (pipe_probe::runPipeProbe over the process's parts).
using PipeProbeRun = std::function<Result<pipe_probe::PipeProbeResult>()>;

[[nodiscard]] HttpResponse pipeProbeAnswer(const pipe_probe::PipeProbeResult& result);

[[nodiscard]] RouteAction makePipeProbeHandler(PostBlocking post, PipeProbeRun run);

}  // namespace tavrune::hub
