#include "service/hub/pipe_probe_route.h"

#include <memory>
#include <utility>

#include "pipe_probe/probe_json.h"
#include "service/hub/answers.h"

namespace tavrune::hub {
namespace {

// Answers once; when it goes without having answered, it answers the join result.
class ProbeResponder {
 public:
  explicit ProbeResponder(Respond respond) : respond_(std::move(respond)) {}
  ProbeResponder(const ProbeResponder&) = delete;
  ProbeResponder& operator=(const ProbeResponder&) = delete;
  ~ProbeResponder() {
    if (!respond_) return;
    try {
      answer(pipeProbeAnswer(pipe_probe::joinFailedResult()));
    } catch (...) {
      // out of memory: the server's own responder answers in its place
    }
  }

  void answer(HttpResponse response) {
    if (!respond_) return;
    const Respond respond = std::exchange(respond_, nullptr);
    respond(std::move(response));
  }

 private:
  Respond respond_;
};

}  // namespace

HttpResponse pipeProbeAnswer(const pipe_probe::PipeProbeResult& result) {
  HttpResponse response;
  response.status = 200;
  response.headers.push_back({std::string(kContentTypeHeader), std::string(kApplicationJson)});
  response.body = pipe_probe::pipeProbeJsonOrFallback(result);
  return response;
}

PlainHandler makePipeProbeHandler(PostBlocking post, PipeProbeRun run) {
  return [post = std::move(post), run = std::move(run)](Respond respond) {
    auto responder = std::make_shared<ProbeResponder>(std::move(respond));
    // Not queued: the task is gone, and `responder` answers "join" as it goes too.
    (void)post([responder, run] {
      try {
        const Result<pipe_probe::PipeProbeResult> result = run();
        if (result) responder->answer(pipeProbeAnswer(*result));
      } catch (...) {
        // an abnormal end of the task: answered below like a probe without a result
      }
      responder->answer(pipeProbeAnswer(pipe_probe::joinFailedResult()));
    });
  };
}

}  // namespace tavrune::hub
