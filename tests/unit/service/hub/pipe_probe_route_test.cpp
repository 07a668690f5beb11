/*
 * Checks the JSON that answers a pipe probe request, first by turning a result into a response
 * directly, then through the route's handler. The handler gets two callables: one that posts work
 * to a blocking pool, played here by a lambda, and the probe itself, which counts its runs. The
 * response is caught instead of sent, so a case can tell how often the handler answered and with
 * what. In every case the answer is a single 200 with a JSON body, and failures show only in that
 * body.
 */
#include "service/hub/pipe_probe_route.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub_test_support.h"

namespace tavrune::hub {
namespace {

using pipe_probe::PipeProbeResult;

// Expected whenever no probe result comes back: the probe returns an error or throws, or the pool
// refuses or drops its task.
const std::string kJoinJson =
    R"({"ok":false,"listener_ok":false,"client_connect_ok":false,"roundtrip_ok":false,)"
    R"("timed_out":false,"error_layer":"join","error":"probe worker join error","pipe_name":""})";

PipeProbeResult healthy() {
  PipeProbeResult result;
  // The other members keep their defaults, which the expected JSON shows as a false timed_out and
  // null error fields.
  result.ok = result.listenerOk = result.clientConnectOk = result.roundtripOk = true;
  result.pipeName = R"(\\.\pipe\TavrunePipeProbe_9_1)";
  return result;
}

TEST(PipeProbeAnswer, IsJsonInTheProbesMemberOrder) {
  const HttpResponse answer = pipeProbeAnswer(healthy());
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(test::header(answer, "Content-Type"), "application/json");
  EXPECT_EQ(answer.body,
            R"({"ok":true,"listener_ok":true,"client_connect_ok":true,"roundtrip_ok":true,)"
            R"("timed_out":false,"error_layer":null,"error":null,)"
            R"("pipe_name":"\\\\.\\pipe\\TavrunePipeProbe_9_1"})");
}

// How the blocking pool treats the task: run it now, refuse it, or keep it and drop it unrun.
enum class Pool { Runs, Refuses, DropsUnrun };

struct TaskCase {
  const char* name;
  Pool pool;
  // The refusing and dropping cases supply a healthy result too, so a probe run by mistake would
  // change both the body and the run count.
  std::function<Result<PipeProbeResult>()> run;
  std::string body;
};

class PipeProbeTaskTest : public ::testing::TestWithParam<TaskCase> {};

TEST_P(PipeProbeTaskTest, AnswersOnceWithTheResultOrTheJoinResult) {
  std::vector<std::function<void()>> kept;
  int runs = 0;
  const PostBlocking post = [&](std::function<void()> task) -> Status {
    switch (GetParam().pool) {
      case Pool::Runs:
        task();
        return {};
      case Pool::Refuses:
        return plainError("blocking pool shut down");
      case Pool::DropsUnrun:
        // Posting succeeds here although the task never runs, so the returned status cannot reveal
        // the failure; the join answer is expected by the time kept.clear() has destroyed the
        // task.
        kept.push_back(std::move(task));
        return {};
    }
    return {};
  };
  const RouteAction handler = makePipeProbeHandler(post, [&] {
    ++runs;
    return GetParam().run();
  });

  test::CaughtAnswer caught;
  handler(caught.respond());
  kept.clear();  // the pool shuts down: queued tasks go unrun
  EXPECT_EQ(caught.calls, 1);
  // Stops the test here, because the lines below dereference the response.
  ASSERT_TRUE(caught.response);
  EXPECT_EQ(caught.response->status, 200U);
  EXPECT_EQ(test::header(*caught.response, "Content-Type"), "application/json");
  EXPECT_EQ(caught.response->body, GetParam().body);
  EXPECT_EQ(runs, GetParam().pool == Pool::Runs ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, PipeProbeTaskTest,
    ::testing::Values(
        TaskCase{"ProbeResult", Pool::Runs, [] { return Result<PipeProbeResult>(healthy()); },
                 R"({"ok":true,"listener_ok":true,"client_connect_ok":true,"roundtrip_ok":true,)"
                 R"("timed_out":false,"error_layer":null,"error":null,)"
                 R"("pipe_name":"\\\\.\\pipe\\TavrunePipeProbe_9_1"})"},
        TaskCase{"BusyResult", Pool::Runs,
                 [] { return Result<PipeProbeResult>(pipe_probe::busyResult()); },
                 R"({"ok":false,"listener_ok":false,"client_connect_ok":false,)"
                 R"("roundtrip_ok":false,"timed_out":false,"error_layer":"busy",)"
                 R"("error":"another pipe probe is still running","pipe_name":""})"},
        TaskCase{"ProbeWithoutResult", Pool::Runs,
                 [] {
                   // Neither the code 11 nor its text reaches the client: the expected body is the
                   // fixed join result.
                   return Result<PipeProbeResult>(Error{11, "no thread", {}});
                 },
                 kJoinJson},
        TaskCase{"ProbeThrows", Pool::Runs,
                 []() -> Result<PipeProbeResult> { throw std::runtime_error("boom"); }, kJoinJson},
        TaskCase{"PoolRefusesTheTask", Pool::Refuses,
                 [] { return Result<PipeProbeResult>(healthy()); }, kJoinJson},
        TaskCase{"PoolDropsTheTaskUnrun", Pool::DropsUnrun,
                 [] { return Result<PipeProbeResult>(healthy()); }, kJoinJson}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tavrune::hub
