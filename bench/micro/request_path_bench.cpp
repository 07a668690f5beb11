// Micro-benchmarks of what every request crosses before its handler's own work: the browser
// guard, route matching through the seven routes with rejection combining, and the body rules
// with decoding where the route takes a record. Each case is one request as the server hands it
// on (a fresh copy per iteration, as the server moves each parsed request in).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/hub/answers.h"
#include "service/hub/ping_route.h"
#include "service/hub/routes.h"

namespace {

using namespace tavrune::hub;

constexpr std::uint16_t kPort = 47991;
constexpr std::string_view kDigest =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

const std::string kOwnerStartBody =
    R"({"arg":"listen:47996","expectedHelperBootEpoch":1747203081942137856,)"
    R"("ownerGeneration":7,"ownerPid":4242,"ownerStartTime":133912345678901234,)"
    R"("path":"C:\\Program Files\\Tavrune\\core\\tavrune-core.exe","sessionId":"session-1"})";

RequestHandler benchHandler() {
  ControlHandlers handlers;
  handlers.ping = makePingHandler(std::string(kDigest), [] { return std::uint64_t{1} << 40; });
  handlers.start = [](StartParams, Respond respond) { respond(textAnswer("")); };
  handlers.stop = [](Respond respond) { respond(textAnswer("")); };
  handlers.logs = [](Respond respond) { respond(textAnswer("")); };
  handlers.ownerStart = [](OwnerStartParams params, std::shared_ptr<ClientConnection>,
                           Respond respond) { respond(textAnswer(std::move(params.sessionId))); };
  handlers.ownerStop = [](OwnerStopParams, std::shared_ptr<ClientConnection>, Respond respond) {
    respond(textAnswer(""));
  };
  auto handler = controlRequestHandler(std::move(handlers), kPort);
  if (!handler) std::abort();
  return std::move(handler).value();
}

HttpRequest request(std::string method, std::string target, std::string body = "",
                    bool json = false) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers.push_back({"Host", "127.0.0.1:47991"});
  r.headers.push_back({"User-Agent", "tavrune-gui/1.0"});
  r.headers.push_back({"Accept", "*/*"});
  if (json) r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

void serve(benchmark::State& state, const HttpRequest& prototype, unsigned expectedStatus) {
  const RequestHandler handler = benchHandler();
  for (auto _ : state) {
    unsigned status = 0;
    handler(prototype, [&status](HttpResponse response) { status = response.status; });
    benchmark::DoNotOptimize(status);
    if (status != expectedStatus) {
      state.SkipWithError("unexpected answer status");
      break;
    }
  }
}

// GET /ping: accepted by the first route.
void BM_Route_PingFirstRoute(benchmark::State& state) {
  serve(state, request("GET", "/ping"), 200);
}
// GET /nothing: every route rejects; seven rejections are combined into 405.
void BM_Route_UnknownPathAllRejected(benchmark::State& state) {
  serve(state, request("GET", "/nothing"), 405);
}
// POST /owner-start: six routes reject, the sixth decodes OwnerStartParams and accepts.
void BM_Route_OwnerStartDecoded(benchmark::State& state) {
  serve(state, request("POST", "/owner-start", kOwnerStartBody, true), 200);
}
// POST /start with a body that is not JSON: the decoding rejection wins over six others.
void BM_Route_StartBadBodyRejected(benchmark::State& state) {
  serve(state, request("POST", "/start", "{\"path\":", true), 400);
}

BENCHMARK(BM_Route_PingFirstRoute);
BENCHMARK(BM_Route_UnknownPathAllRejected);
BENCHMARK(BM_Route_OwnerStartDecoded);
BENCHMARK(BM_Route_StartBadBodyRejected);

}  // namespace
