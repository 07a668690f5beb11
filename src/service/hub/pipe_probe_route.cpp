#include "service/hub/pipe_probe_route.h"

#include <optional>
#include <utility>

#include "pipe_probe/probe_result.h"
#include "service/hub/answers.h"

namespace tavrune::hub {

HttpResponse pipeProbeAnswer(const pipe_probe::PipeProbeResult& result) {
  HttpResponse response;
  response.status = 200;
  response.headers.push_back({std::string(kContentTypeHeader), std::string(kApplicationJson)});
  response.body = pipe_probe::pipeProbeJsonOrFallback(result);
  return response;
}

RouteAction makePipeProbeHandler(PostBlocking post, PipeProbeRun run) {
  using Outcome = Result<pipe_probe::PipeProbeResult>;
  return [post = std::move(post), run = std::move(run)](Respond respond) {
    // An empty ran means the task gave no outcome, a held error that the probe failed; both are
    // tested before value() is read.
    runBlockingTask<Outcome>(post, run, [respond = std::move(respond)](std::optional<Outcome> ran) {
      // Without a result from the task, or from its probe: the join result.
      respond(pipeProbeAnswer(ran && ran->ok() ? ran->value() : pipe_probe::joinFailedResult()));
    });
  };
}

}  // namespace tavrune::hub
