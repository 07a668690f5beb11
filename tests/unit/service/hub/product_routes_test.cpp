/*
 * Sends requests through the real route table, built on a FakeWorld, and checks what a client
 * would get from each route. The fixture's send() dispatches a request and returns the one answer
 * caught, while pool_ decides what becomes of the blocking tasks that routes post. Tests change
 * pool_ or the world between requests, and the same table sees the change. The last test builds
 * its own table, because the pipe probe has to be set in the deps before the table is built.
 */
#include "service/hub/product_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "fakes/fake_connection_peers.h"
#include "fakes/fake_world.h"
#include "hub_test_support.h"
#include "pipe_probe/pipe_probe.h"
#include "platform/pipes.h"
#include "platform/process_info.h"
#include "service/hub/dispatch.h"
#include "service/owner/admitted_digest.h"

namespace tavrune::hub {
namespace {

using test::request;

// A log sink on fakes; without ProgramData nothing reaches a file.
const platform::TcpConnection kOwnerConnection = testing::loopbackConnection(47991, 50001);

// Marks a request as coming over the connection whose peer the fixture has registered as process
// 1. Without this, an owner stop naming that process is refused.
HttpRequest onOwnerConnection(HttpRequest r) {
  r.connection = kOwnerConnection;
  return r;
}

// Member order matters here: table_ is built from world_ and its task lambda reads pool_, so both
// are declared, and therefore initialized, before it.
class ProductRoutesTest : public ::testing::Test {
 protected:
  ProductRoutesTest() { world_.peers.add(kOwnerConnection, 1); }

  // Reads table_.value(), so a test must first assert that table_ is ok. The answer has to arrive
  // before dispatchRequest returns, which holds because tasks run, fail or are dropped on the
  // calling thread.
  HttpResponse send(HttpRequest r) {
    test::CaughtAnswer caught;
    dispatchRequest(table_.value(), std::move(r), caught.respond());
    EXPECT_EQ(caught.calls, 1);
    return caught.response.value_or(HttpResponse{});
  }

  // Owner requests come on kOwnerConnection from process 1, started at 2.
  testing::FakeWorld world_;
  // Runs each blocking task on the calling thread, unless told to fail or to drop it.
  enum class Pool { RunsTasks, CannotQueue, DropsTasks } pool_ = Pool::RunsTasks;
  Result<RouteTable> table_ =
      buildRouteTable(world_.routeDeps([this](std::function<void()> task) -> Status {
        if (pool_ == Pool::CannotQueue) return Error{0, "no thread", {}};
        // With DropsTasks neither branch applies: the lambda reports success, and the task is
        // destroyed unrun when its parameter goes out of scope.
        if (pool_ == Pool::RunsTasks) task();
        return {};
      }));
};

TEST_F(ProductRoutesTest, PingAnswersTheAdmittedDigestAndTheProcessEpoch) {
  ASSERT_TRUE(table_.ok()) << table_.error().text;
  const std::string digest(owner::admittedDigest());
  ASSERT_EQ(digest.size(), 64U);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);

  const HttpResponse first = send(request("GET", "/ping"));
  // A longer path below /ping and a query string still reach the ping route, and the answer is the
  // same.
  const HttpResponse second = send(request("GET", "/ping/anything?x=1"));
  for (const auto* answer : {&first, &second}) {
    EXPECT_EQ(answer->status, 200U);
    EXPECT_EQ(answer->body, digest);
    EXPECT_EQ(test::header(*answer, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(test::header(*answer, "x-pelorin-helper-owner-protocol"), "1");
    EXPECT_EQ(test::header(*answer, "x-pelorin-helper-boot-epoch"),
              std::to_string(world_.bootEpoch.value()));
  }
}

TEST_F(ProductRoutesTest, LogsAnswersTheSinksRing) {
  ASSERT_TRUE(table_.ok());
  EXPECT_EQ(send(request("GET", "/logs")).body, "");
  world_.sink.write("[helper] startup marker ZQ_HELPER_PORT=47991");
  const HttpResponse answer = send(request("GET", "/logs"));
  EXPECT_EQ(answer.status, 200U);
  // The text was written without a line feed; the one at the end is added on the way to the ring.
  EXPECT_EQ(answer.body, "[helper] startup marker ZQ_HELPER_PORT=47991\n");
  EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain");
}

TEST_F(ProductRoutesTest, UnwiredAndUnknownRoutesAnswerMethodNotAllowed) {
  ASSERT_TRUE(table_.ok());
  // The fixture does not set deps.pipeProbe, and /pipe-probe then answers just like a path that no
  // route knows: 405, not 404.
  for (const auto& r : {request("GET", "/pipe-probe"), request("GET", "/nothing")}) {
    SCOPED_TRACE(r.method + " " + r.target);
    const HttpResponse answer = send(r);
    EXPECT_EQ(answer.status, 405U);
    EXPECT_EQ(answer.body, "HTTP method not allowed");
  }
}

TEST_F(ProductRoutesTest, OwnerRoutesDecideOnTheCoreSlotAsBlockingTasks) {
  ASSERT_TRUE(table_.ok());
  const std::string epoch = std::to_string(world_.bootEpoch.value());
  const std::string wrongEpoch = std::to_string(world_.bootEpoch.value() + 1);
  // The last element of the array is the epoch the client expects. It is one too high, so the
  // start is turned down, yet the status is still 200: the outcome is in the body, along with the
  // current epoch.
  const HttpResponse start =
      send(request("POST", "/owner-start", {}, R"(["/core","","s",1,2,1,)" + wrongEpoch + "]"));
  EXPECT_EQ(start.status, 200U);
  EXPECT_EQ(test::header(start, "Content-Type"), "application/json");
  EXPECT_EQ(start.body, R"({"helperBootEpoch":)" + epoch + R"(,"status":"epochMismatch"})");

  // Matches ownerPid 1 and ownerStartTime 2 in the stop body below, so the named owner exists as a
  // process.
  world_.processes.add({.pid = 1, .startTime = 2});
  const std::string stopBody = R"({"sessionId":"s","ownerPid":1,"ownerStartTime":2,)"
                               R"("ownerGeneration":1,"expectedHelperBootEpoch":)" +
                               epoch + "}";
  // Epoch, process and peer all agree here, so the request gets as far as the core slot, where
  // nothing was started: notRunning.
  const HttpResponse stop = send(onOwnerConnection(request("POST", "/owner-stop", {}, stopBody)));
  EXPECT_EQ(stop.status, 200U);
  EXPECT_EQ(stop.body, R"({"helperBootEpoch":)" + epoch + R"(,"status":"notRunning"})");
  // Without a connection whose peer is the named process, the request is refused.
  for (const auto& connection : {std::optional<platform::TcpConnection>{},
                                 std::optional(testing::loopbackConnection(47991, 50002))}) {
    // The first round has no connection at all. The second uses 50002 where kOwnerConnection has
    // 50001, and the fixture registered a peer only for the latter.
    HttpRequest r = request("POST", "/owner-stop", {}, stopBody);
    r.connection = connection;
    EXPECT_EQ(send(std::move(r)).body, R"({"helperBootEpoch":)" + epoch +
                                           R"(,"reason":"requesterNotPeer","status":"failed"})");
  }
  EXPECT_EQ(send(request("POST", "/owner-start", {}, "{")).status, 400U);
  // The body "x" is not JSON either, so getting 415 and not 400 shows that the content type is
  // judged before the body is parsed.
  EXPECT_EQ(send(request("POST", "/owner-stop", {{"Content-Type", "text/plain"}}, "x")).status,
            415U);
}

TEST_F(ProductRoutesTest, AnOwnerTaskWithoutAResultAnswersTheTaskFailure) {
  ASSERT_TRUE(table_.ok());
  const std::string epoch = std::to_string(world_.bootEpoch.value());
  // Both bodies are well formed and carry the right epoch, so the lost task is the only reason
  // left for a failure. The arrays give by position what the object form names: session, pid,
  // start time, generation, epoch.
  const std::string startBody = R"(["/core","","s",1,2,1,)" + epoch + "]";
  const std::string stopBody = R"(["s",1,2,1,)" + epoch + "]";
  struct Case {
    Pool pool;
    std::string target;
    std::string body;
    std::string status;
  };
  // Each route has its own failure status, and it makes no difference to the client whether the
  // task was refused or dropped.
  const std::vector<Case> cases = {
      {Pool::CannotQueue, "/owner-start", startBody, "failedSlotOccupied"},
      {Pool::DropsTasks, "/owner-start", startBody, "failedSlotOccupied"},
      {Pool::CannotQueue, "/owner-stop", stopBody, "failed"},
      {Pool::DropsTasks, "/owner-stop", stopBody, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.status);
    pool_ = c.pool;
    const HttpResponse answer = send(request("POST", c.target, {}, c.body));
    EXPECT_EQ(answer.status, 200U);
    EXPECT_EQ(answer.body, R"({"helperBootEpoch":)" + epoch +
                               R"(,"reason":"helperTaskJoinFailed","status":")" + c.status +
                               R"("})");
    // GET /logs still answers while pool_ fails tasks, so it does not depend on the pool. The
    // newest line must name the route without its slash: "/owner-start" is logged as
    // "owner-start".
    const auto lines = send(request("GET", "/logs")).body;
    EXPECT_TRUE(lines.ends_with("[ipc-out] [w4b] " + c.target.substr(1) +
                                ": blocking task did not complete; answering " + c.status + "\n"))
        << lines;
  }
  EXPECT_EQ(world_.processes.calls().size(), 0U);  // no decision ran
}

TEST_F(ProductRoutesTest, StartAndStopReachTheCoreSlot) {
  ASSERT_TRUE(table_.ok());
  const HttpResponse start = send(request("POST", "/start", {}, R"({"path":"/missing","arg":""})"));
  EXPECT_EQ(start.status, 200U);
  // No digest could be taken from the path /missing, so the text is built with an empty actual
  // digest against the admitted one. This too is answered with 200.
  EXPECT_EQ(start.body, digestMismatchText("", owner::admittedDigest()));
  const HttpResponse stop = send(request("POST", "/stop", {}, "ignored"));
  EXPECT_EQ(stop.status, 200U);
  EXPECT_EQ(stop.body, "");
}

TEST_F(ProductRoutesTest, OnlyPingCarriesTheHelperHeaders) {
  ASSERT_TRUE(table_.ok());
  // Includes near misses of ping: the right path with POST, and "/Ping", which differs only in
  // case. The owner-stop bodies are an empty array and one with 3 in the epoch's place.
  const std::vector<HttpRequest> requests = {
      request("GET", "/logs"),
      request("POST", "/ping"),
      request("POST", "/start", {}, ""),
      request("POST", "/stop"),
      request("POST", "/owner-stop", {}, "[]"),
      request("POST", "/owner-stop", {}, R"(["s",1,2,1,3])"),
      request("GET", "/Ping"),
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target);
    const HttpResponse answer = send(r);
    EXPECT_FALSE(test::header(answer, "x-pelorin-helper-owner-protocol").has_value());
    EXPECT_FALSE(test::header(answer, "x-pelorin-helper-boot-epoch").has_value());
  }
}

TEST_F(ProductRoutesTest, PipeProbeRunsTheProcesssProbeAsABlockingTask) {
  int posted = 0;
  // The probe on the system's pipes and clock, as this process.
  const pipe_probe::PipeProbeDeps probe{world_.pipeProbeState, platform::systemPipes(),
                                        platform::systemClock(), world_.threads,
                                        platform::currentProcessId()};
  ProductRouteDeps deps = world_.routeDeps([&posted](std::function<void()> task) -> Status {
    ++posted;
    task();
    return {};
  });
  // Must be set before buildRouteTable takes the deps. The lambda refers to probe, which therefore
  // has to outlive the table's use.
  deps.pipeProbe = [&probe] { return pipe_probe::runPipeProbe(probe); };
  auto table = buildRouteTable(deps);
  ASSERT_TRUE(table.ok()) << table.error().text;
  test::CaughtAnswer caught;
  dispatchRequest(*table, request("GET", "/pipe-probe"), caught.respond());
  // An assertion, not an expectation, because the next line dereferences the response.
  ASSERT_EQ(caught.calls, 1);
  const HttpResponse answer = *caught.response;
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(test::header(answer, "Content-Type"), "application/json");
  // The digits after the process id are not known beforehand, hence a pattern. regex_match needs
  // the whole body to fit, so an extra or reordered member fails as well.
  const std::regex healthyProbe(
      R"(\{"ok":true,"listener_ok":true,"client_connect_ok":true,"roundtrip_ok":true,)"
      R"("timed_out":false,"error_layer":null,"error":null,)"
      R"("pipe_name":"@TavrunePipeProbe_)" +
      std::to_string(::getpid()) + R"(_[0-9]+"\})");
  EXPECT_TRUE(std::regex_match(answer.body, healthyProbe)) << answer.body;
}

}  // namespace
}  // namespace tavrune::hub
