#include "service/hub/routes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_connection_peers.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_processes.h"
#include "fakes/fake_threads.h"
#include "fakes/fake_world.h"
#include "hub_test_support.h"
#include "logging/helper_log.h"
#include "logging/log_ring.h"
#include "logging/outbound_mirror.h"
#include "service/assembly.h"
#include "service/hub/answers.h"
#include "service/hub/boot_epoch.h"
#include "service/hub/client_connection.h"
#include "service/owner/admitted_digest.h"
#include "service/owner/core_slot.h"
#include "service/owner/digest.h"
#include "support/text_digest.h"
#include "unit/logging/log_text.h"

namespace tavrune::hub {
namespace {

using test::request;

// ---- Matching: the route table on its own ----------------------------------------------------

TEST(RoutesTest, RefusesEmptySegmentsAndSegmentsWithSlash) {
  const auto answer = [](Respond respond) { respond(HttpResponse{}); };
  EXPECT_TRUE(RouteTable::create({{"GET", "ping", plainRoute(answer)}}).ok());

  const auto empty = RouteTable::create({{"GET", "ping", {}}, {"GET", "", plainRoute(answer)}});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text, "invalid route segment `` of route 2: it is empty");

  const auto slash = RouteTable::create({{"POST", "owner/start", plainRoute(answer)}});
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(slash.error().text, "invalid route segment `owner/start` of route 1: it holds \"/\"");
}

TEST(RoutesTest, FirstPathSegmentIsTheTextUpToTheNextSlashWithoutQuery) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/ping", "ping"},
      {"/ping/", "ping"},
      {"/ping/extra/more", "ping"},
      {"/ping?x=1", "ping"},
      {"/ping?x=/y", "ping"},
      {"/ping/extra?x=1", "ping"},
      {"/Ping", "Ping"},
      {"/p%69ng", "p%69ng"},
      {"/", ""},
      {"/?ping", ""},
      {"//ping", ""},
      {"ping", std::nullopt},
      {"*", std::nullopt},
      {"http://127.0.0.1/ping", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [target, segment] : cases) {
    SCOPED_TRACE(target);
    const auto found = firstPathSegment(target);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, segment);
  }
}

// Each route answers with its own number, so a test sees which route took the request.
RouteHandler answersWith(unsigned tag) {
  // The tag is captured by value, so the handler stays usable after answersWith has returned.
  return plainRoute([tag](Respond respond) {
    HttpResponse r;
    r.status = tag;
    respond(std::move(r));
  });
}

// Reduces both outcomes of matchRequest to one number. A rejection gives its status without a
// handler having run; an action is run with a catching Respond and gives the tag of its route. 0
// means that the action returned without answering, a value no tag here uses.
unsigned statusOf(const RouteTable& table, const HttpRequest& request) {
  const RouteOutcome outcome = matchRequest(table, request);
  if (const auto* rejection = std::get_if<Rejection>(&outcome)) return rejection->status;
  test::CaughtAnswer caught;
  std::get<RouteAction>(outcome)(caught.respond());
  return caught.response ? caught.response->status : 0;
}

TEST(RoutesTest, FirstRouteThatMatchesMethodAndSegmentAnswers) {
  const auto table = RouteTable::create({{"GET", "a", answersWith(1)},
                                         {"POST", "a", answersWith(2)},
                                         {"GET", "a", answersWith(3)},
                                         {"GET", "b", {}},
                                         {"GET", "b", answersWith(5)}});
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(statusOf(*table, test::request("GET", "/a")), 1U);
  EXPECT_EQ(statusOf(*table, test::request("POST", "/a/x")), 2U);
  // An unwired route does not take the request; a later route with the same segment does.
  EXPECT_EQ(statusOf(*table, test::request("GET", "/b")), 5U);
  EXPECT_EQ(statusOf(*table, test::request("HEAD", "/a")), 405U);
  EXPECT_EQ(statusOf(*table, test::request("get", "/a")), 405U);
}

TEST(RoutesTest, UnwiredRoutesStillRejectOtherMethodsAsMethodNotAllowed) {
  // Only GET routes are wired; the unwired POST route is what turns GET /unknown into 405.
  const auto table = RouteTable::create({{"GET", "a", answersWith(1)}, {"POST", "b", {}}});
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(statusOf(*table, test::request("GET", "/unknown")), 405U);
  EXPECT_EQ(statusOf(*table, test::request("POST", "/b")), 405U);

  const auto onlyGet = RouteTable::create({{"GET", "a", answersWith(1)}, {"GET", "b", {}}});
  ASSERT_TRUE(onlyGet.ok());
  EXPECT_EQ(statusOf(*onlyGet, test::request("GET", "/b")), 404U);
  EXPECT_EQ(statusOf(*RouteTable::create({}), test::request("GET", "/a")), 404U);
}

// ---- The seven routes over stub handlers -----------------------------------------------------

// Stub handlers that record what they were given and answer with their route's name.
struct Calls {
  // Route names in the order their stubs ran. Comparing the whole list also shows that no second
  // handler ran.
  std::vector<std::string> routes;
  // This slot and the two after it stay empty until their route has handed over a decoded body; a
  // later call overwrites the value of an earlier one.
  std::optional<StartParams> start;
  std::optional<OwnerStartParams> ownerStart;
  std::optional<OwnerStopParams> ownerStop;
  // The connection the last owner route was handed with its record.
  std::shared_ptr<ClientConnection> ownerConnection;
};

// calls is captured by reference and must outlive the returned action; name is captured by value
// because the parameter ends with this function.
RouteAction plainStub(Calls& calls, std::string name) {
  return [&calls, name](Respond respond) {
    calls.routes.push_back(name);
    respond(textAnswer(name));
  };
}

// Stub for a route with a decoded body. slot is held by reference, like calls, and is filled
// before respond runs, so a test can read the record as soon as it has the answer.
template <typename Params>
ParamsHandler<Params> paramsStub(Calls& calls, std::string name, std::optional<Params>& slot) {
  return [&calls, &slot, name](Params params, Respond respond) {
    calls.routes.push_back(name);
    slot = std::move(params);
    respond(textAnswer(name));
  };
}

// Like paramsStub, for handlers that also receive the request's connection. The stored shared_ptr
// keeps that connection alive, and a null pointer is stored as it is when the request had none.
template <typename Params>
ConnectionParamsHandler<Params> connectionStub(Calls& calls, std::string name,
                                               std::optional<Params>& slot) {
  return [&calls, &slot, name](Params params, std::shared_ptr<ClientConnection> connection,
                               Respond respond) {
    calls.routes.push_back(name);
    slot = std::move(params);
    calls.ownerConnection = connection;
    respond(textAnswer(name));
  };
}

// Wires all seven routes, so a 405 in a test that uses these stubs comes from the matching and not
// from a missing handler.
ControlHandlers allStubs(Calls& calls) {
  ControlHandlers h;
  h.ping = plainStub(calls, "ping");
  h.start = paramsStub<StartParams>(calls, "start", calls.start);
  h.stop = plainStub(calls, "stop");
  h.logs = plainStub(calls, "logs");
  h.pipeProbe = plainStub(calls, "pipe-probe");
  h.ownerStart = connectionStub<OwnerStartParams>(calls, "owner-start", calls.ownerStart);
  h.ownerStop = connectionStub<OwnerStopParams>(calls, "owner-stop", calls.ownerStop);
  return h;
}

// The port the stub routes' server listens on, as the browser guard sees it.
constexpr std::uint16_t kStubPort = 47001;

// Sends one request and expects exactly one answer before the handler returns, so it does not fit
// handlers that answer later. When no answer came, status 0 and the marker body let the caller's
// checks fail readably instead of reading an empty optional.
HttpResponse dispatch(const RequestHandler& handler, HttpRequest r) {
  test::CaughtAnswer caught;
  handler(std::move(r), caught.respond());
  EXPECT_EQ(caught.calls, 1);
  return caught.response.value_or(HttpResponse{0, {}, "<no answer>", false});
}

// In the raw string the two backslashes are a JSON escape, so the decoded path holds a single one.
constexpr const char* kStartBody = R"({"path":"C:\\core.exe","arg":"run"})";
// The record is in object form, while the staleCore inside it is an array read by position. The
// numbers 1 to 6 are all different, so swapped fields would show in the decoded record.
constexpr const char* kOwnerStartBody =
    R"({"path":"p","arg":"a","sessionId":"s","ownerPid":1,"ownerStartTime":2,)"
    R"("ownerGeneration":3,"expectedHelperBootEpoch":4,"staleCore":[5,6,"q"]})";
// The same kind of record in array form, where position decides the field. Its five values leave
// out the optional last member.
constexpr const char* kOwnerStopBody = R"(["s",1,2,3,4])";

struct DispatchCase {
  std::string name;
  HttpRequest request;
  unsigned status;
  std::string body;  // a handler's answer is its route's name
  // The pipe probe's handler left empty: a build without a pipe probe.
  bool withoutPipeProbe = false;
};

// Marks a request as one whose body could not be read in full. The body given to the request stays
// in place, so a row can hold both a partial body and an error.
HttpRequest withReadError(HttpRequest r, std::string error) {
  r.bodyReadError = std::move(error);
  return r;
}

// Answer texts are compared whole. After this prefix comes the JSON parser's own message, so the
// parse error rows also depend on the wording of the JSON library.
const std::string kDeserialize = "Request body deserialize error: ";
const std::string kMediaType = "The request's content-type is not supported";
const std::string kMethod = "HTTP method not allowed";
const HttpHeader kJson{"Content-Type", "application/json"};

std::vector<DispatchCase> dispatchCases() {
  return {
      {"GET /ping", request("GET", "/ping"), 200, "ping"},
      {"further segments and query ignored", request("GET", "/ping/extra?x=1"), 200, "ping"},
      {"trailing slash", request("GET", "/ping/"), 200, "ping"},
      {"query only", request("GET", "/ping?x=1"), 200, "ping"},
      {"POST /ping", request("POST", "/ping"), 405, kMethod},
      {"HEAD is not GET", request("HEAD", "/ping"), 405, kMethod},
      {"capital letter", request("GET", "/Ping"), 405, kMethod},
      {"percent-encoded segment", request("GET", "/p%69ng"), 405, kMethod},
      {"GET /start", request("GET", "/start"), 405, kMethod},
      {"GET /nothing", request("GET", "/nothing"), 405, kMethod},
      {"PUT /logs", request("PUT", "/logs"), 405, kMethod},
      {"GET /", request("GET", "/"), 405, kMethod},
      {"DELETE /nothing", request("DELETE", "/nothing"), 405, kMethod},
      {"GET /logs", request("GET", "/logs"), 200, "logs"},
      {"GET /pipe-probe", request("GET", "/pipe-probe"), 200, "pipe-probe"},
      {"GET /pipe-probe without a pipe probe is as an unknown path", request("GET", "/pipe-probe"),
       405, kMethod, /*withoutPipeProbe=*/true},
      {"GET /logs/x", request("GET", "/logs/x"), 200, "logs"},
      {"POST /stop with a body that is ignored",
       request("POST", "/stop", {{"Content-Type", "text/plain"}}, "{not json"), 200, "stop"},
      {"POST /stop with a body read error ignored",
       withReadError(request("POST", "/stop"), "connection reset"), 200, "stop"},
      {"POST /start, no Content-Type", request("POST", "/start", {}, kStartBody), 200, "start"},
      {"POST /start, application/json", request("POST", "/start", {kJson}, kStartBody), 200,
       "start"},
      {"POST /start, charset parameter",
       request("POST", "/start", {{"content-type", "application/json; charset=utf-8"}}, kStartBody),
       200, "start"},
      {"POST /start, upper case type",
       request("POST", "/start", {{"Content-Type", "Application/JSON; charset=utf-8"}}, kStartBody),
       200, "start"},
      {"POST /start, +suffix after json",
       request("POST", "/start", {{"Content-Type", "application/json+x"}}, kStartBody), 200,
       "start"},
      {"POST /start, text/plain",
       request("POST", "/start", {{"Content-Type", "text/plain"}}, kStartBody), 415, kMediaType},
      {"POST /start, */*", request("POST", "/start", {{"Content-Type", "*/*"}}, kStartBody), 415,
       kMediaType},
      {"POST /start, problem+json",
       request("POST", "/start", {{"Content-Type", "application/problem+json"}}, kStartBody), 415,
       kMediaType},
      {"POST /start, non-visible character",
       request("POST", "/start", {{"Content-Type", "application/json\x7F"}}, kStartBody), 415,
       kMediaType},
      {"POST /start, two Content-Type headers",
       request("POST", "/start", {kJson, kJson}, kStartBody), 415, kMediaType},
      {"POST /start, bad JSON is 400 although GET routes refused the method",
       request("POST", "/start", {kJson}, "{\"path\":"), 400,
       kDeserialize + "parse error at line 1, column 9: syntax error while parsing value - "
                      "unexpected end of input; expected '[', '{', or a literal"},
      {"POST /start, empty body", request("POST", "/start"), 400,
       kDeserialize + "parse error at line 1, column 1: syntax error while parsing value - "
                      "unexpected end of input; expected '[', '{', or a literal"},
      {"POST /start, missing member", request("POST", "/start", {}, R"({"path":"p"})"), 400,
       kDeserialize + "missing field `arg`"},
      {"POST /start/extra decodes too", request("POST", "/start/extra?x", {}, kStartBody), 200,
       "start"},
      {"POST /start, body read error",
       withReadError(request("POST", "/start", {kJson}, "{"), "connection reset by peer"), 400,
       "Request body read error: connection reset by peer"},
      {"POST /start, media type is checked before the read error",
       withReadError(request("POST", "/start", {{"Content-Type", "text/plain"}}), "reset"), 415,
       kMediaType},
      {"POST /owner-start", request("POST", "/owner-start", {kJson}, kOwnerStartBody), 200,
       "owner-start"},
      {"POST /owner-start, bad body",
       request("POST", "/owner-start", {}, R"({"path":"p","arg":"a"})"), 400,
       kDeserialize + "missing field `sessionId`"},
      {"POST /owner-start, body read error",
       withReadError(request("POST", "/owner-start"), "unexpected eof"), 400,
       "Request body read error: unexpected eof"},
      {"GET /owner-start", request("GET", "/owner-start", {}, kOwnerStartBody), 405, kMethod},
      {"POST /owner-stop", request("POST", "/owner-stop", {}, kOwnerStopBody), 200, "owner-stop"},
      {"POST /owner-stop, text/plain",
       request("POST", "/owner-stop", {{"Content-Type", "text/plain"}}, kOwnerStopBody), 415,
       kMediaType},
  };
}

TEST(RoutesTest, RoutesEveryRequestToOneHandlerOrOneRejection) {
  for (auto& c : dispatchCases()) {
    SCOPED_TRACE(c.name);
    Calls calls;
    ControlHandlers handlers = allStubs(calls);
    if (c.withoutPipeProbe) handlers.pipeProbe = {};
    const auto handler = controlRequestHandler(std::move(handlers), kStubPort);
    ASSERT_TRUE(handler.ok()) << handler.error().text;
    const HttpResponse answer = dispatch(*handler, std::move(c.request));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(answer.status, 404U);
    if (c.status == 200) {
      EXPECT_EQ(calls.routes, std::vector<std::string>{c.body});
    } else {
      EXPECT_TRUE(calls.routes.empty()) << calls.routes.front();
    }
  }
}

TEST(RoutesTest, BodyRoutesHandTheDecodedRecordToTheirHandler) {
  Calls calls;
  const auto handler = controlRequestHandler(allStubs(calls), kStubPort);
  ASSERT_TRUE(handler.ok());

  EXPECT_EQ(dispatch(*handler, request("POST", "/start", {}, kStartBody)).body, "start");
  EXPECT_EQ(calls.start, (StartParams{"C:\\core.exe", "run"}));

  EXPECT_EQ(dispatch(*handler, request("POST", "/owner-start", {}, kOwnerStartBody)).body,
            "owner-start");
  EXPECT_EQ(calls.ownerStart,
            (OwnerStartParams{"p", "a", "s", {1, 2}, 3, 4, owner::CoreIdentity{5, 6, "q"}}));

  EXPECT_EQ(dispatch(*handler, request("POST", "/owner-stop", {}, kOwnerStopBody)).body,
            "owner-stop");
  EXPECT_EQ(calls.ownerStop, (OwnerStopParams{"s", {1, 2}, 3, 4, std::nullopt}));
  EXPECT_EQ(calls.ownerConnection, nullptr);

  // The owner routes are handed the connection the request came on, for the peer check.
  const auto connection = std::make_shared<ClientConnection>(
      platform::TcpConnection{{{127, 0, 0, 1}, 47991}, {{127, 0, 0, 1}, 50123}});
  for (const auto* target : {"/owner-start", "/owner-stop"}) {
    calls.ownerConnection.reset();
    HttpRequest r =
        request("POST", target, {},
                target == std::string("/owner-start") ? kOwnerStartBody : kOwnerStopBody);
    r.connection = connection;
    dispatch(*handler, std::move(r));
    EXPECT_EQ(calls.ownerConnection, connection) << target;
  }

  const std::string bigArg(3 * 1024 * 1024, 'x');
  EXPECT_EQ(
      dispatch(*handler, request("POST", "/start", {}, R"({"path":"p","arg":")" + bigArg + "\"}"))
          .body,
      "start");
  ASSERT_TRUE(calls.start.has_value());
  EXPECT_EQ(calls.start->arg.size(), bigArg.size());
}

TEST(RoutesTest, HandlersMayAnswerLaterThroughTheRespondTheyKeep) {
  Respond kept;
  ControlHandlers handlers;
  handlers.ping = [&kept](Respond respond) { kept = std::move(respond); };
  const auto handler = controlRequestHandler(std::move(handlers), kStubPort);
  ASSERT_TRUE(handler.ok());

  test::CaughtAnswer caught;
  (*handler)(request("GET", "/ping"), caught.respond());
  EXPECT_EQ(caught.calls, 0);
  ASSERT_TRUE(kept);
  kept(textAnswer("late"));
  EXPECT_EQ(caught.calls, 1);
  EXPECT_EQ(caught.response->body, "late");
}

TEST(RoutesTest, ServeRefusesBrowserRequestsBeforeRouting) {
  Calls calls;
  const auto handler = controlRequestHandler(allStubs(calls), kStubPort);
  ASSERT_TRUE(handler.ok());
  const auto serve = [&](HttpRequest r) {
    test::CaughtAnswer caught;
    (*handler)(std::move(r), caught.respond());
    EXPECT_EQ(caught.calls, 1);
    return caught.response.value_or(HttpResponse{});
  };

  const HttpResponse pinged = serve(request("GET", "/ping", {{"Origin", "http://evil.example"}}));
  EXPECT_EQ(pinged.status, 403U);
  EXPECT_EQ(pinged.body, "Forbidden: browser and cross-site requests are not accepted");
  // A body that would be refused by the body rules is never looked at.
  EXPECT_EQ(serve(request("POST", "/start", {{"Host", "evil.example:47001"}}, "{")).status, 403U);
  EXPECT_TRUE(calls.routes.empty());

  EXPECT_EQ(serve(request("GET", "/ping", {{"Host", "127.0.0.1:47001"}})).body, "ping");
  EXPECT_EQ(serve(request("POST", "/nothing", {{"Host", "localhost:47001"}})).status, 405U);

  test::CaughtAnswer caught;
  (*handler)(request("GET", "/logs", {{"Host", "LOCALHOST:47001"}}), caught.respond());
  ASSERT_TRUE(caught.response.has_value());
  EXPECT_EQ(caught.response->body, "logs");
  (*handler)(request("GET", "/logs", {{"Sec-Fetch-Site", "cross-site"}}), caught.respond());
  EXPECT_EQ(caught.response->status, 403U);
}

// A large body is decoded on the runner the handler was given, never on the calling thread (a
// connection loop); a body one byte smaller and a request without a body are served at once.
TEST(RoutesTest, LargeBodiesAreServedElsewhereAndSmallerOnesAtOnce) {
  Calls calls;
  std::vector<std::function<void()>> queued;
  const RequestHandler handler =
      controlRequestHandler(allStubs(calls), kStubPort, [&queued](std::function<void()> work) {
        queued.push_back(std::move(work));
      }).value();
  const auto startBody = [](std::size_t size) {
    std::string body = R"({"path":"p","arg":")";
    const std::string end = "\"}";
    body.append(size - body.size() - end.size(), 'x');
    return body + end;
  };

  test::CaughtAnswer small;
  handler(request("POST", "/start", {}, startBody(kLargeBodyBytes - 1)), small.respond());
  EXPECT_EQ(small.calls, 1);
  handler(request("GET", "/ping"), small.respond());
  EXPECT_EQ(small.calls, 2);
  EXPECT_TRUE(queued.empty());

  test::CaughtAnswer large;
  handler(request("POST", "/start", {}, startBody(kLargeBodyBytes)), large.respond());
  EXPECT_EQ(large.calls, 0);
  EXPECT_EQ(calls.routes, (std::vector<std::string>{"start", "ping"}));
  ASSERT_EQ(queued.size(), 1U);
  queued.front()();
  EXPECT_EQ(large.calls, 1);
  ASSERT_TRUE(large.response.has_value());
  EXPECT_EQ(large.response->body, "start");
  ASSERT_TRUE(calls.start.has_value());
  EXPECT_EQ(calls.start->arg.size(),
            kLargeBodyBytes - std::string(R"({"path":"p","arg":""})").size());
}

// ---- The product's routes, wired to the core slot, the log sink and the pool on fakes -------

// The port the product's server listens on, as the browser guard sees it.
constexpr std::uint16_t kProductPort = 47991;

// A log sink on fakes; without ProgramData nothing reaches a file.
const platform::TcpConnection kOwnerConnection = testing::loopbackConnection(kProductPort, 50001);

// `r` on a new connection from the owner's endpoint.
HttpRequest onOwnerConnection(HttpRequest r) {
  // Each call makes a new ClientConnection, so a peer found for an earlier request is not
  // remembered for this one.
  r.connection = std::make_shared<ClientConnection>(kOwnerConnection);
  return r;
}

class AssemblyTest : public ::testing::Test {
 protected:
  AssemblyTest() { world_.peers.add(kOwnerConnection, 1); }

  // Reads handler_ without checking it, so a test must assert handler_.ok() before its first send.
  // It also expects the answer before the handler returns, which holds because the pool callback
  // runs tasks inline.
  HttpResponse send(HttpRequest r) {
    test::CaughtAnswer caught;
    handler_.value()(std::move(r), caught.respond());
    EXPECT_EQ(caught.calls, 1);
    return caught.response.value_or(HttpResponse{});
  }

  // Owner requests come on kOwnerConnection from process 1, started at 2.
  testing::FakeWorld world_;
  // Runs each blocking task on the calling thread, unless told to fail or to drop it.
  enum class Pool { RunsTasks, CannotQueue, DropsTasks } pool_ = Pool::RunsTasks;
  Result<RequestHandler> handler_ = service::requestHandlerFor(
      world_.parts, {.postBlocking = [this](std::function<void()> task) -> Status {
        if (pool_ == Pool::CannotQueue) return plainError("no thread");
        if (pool_ == Pool::RunsTasks) task();
        return {};
      }});
};

TEST_F(AssemblyTest, PingAnswersTheAdmittedDigestAndTheProcessEpoch) {
  ASSERT_TRUE(handler_.ok()) << handler_.error().text;
  const std::string digest(owner::admittedDigest());
  ASSERT_EQ(digest.size(), 64U);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);

  const HttpResponse first = send(request("GET", "/ping"));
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

// /ping tells the digest the parts admit a core by, not another copy of it.
TEST(AssemblyPing, AnswersTheDigestThePartsAdmit) {
  const std::string admitted = testsupport::sha256HexOf("another core");
  ASSERT_NE(admitted, owner::admittedDigest());
  testing::FakeWorld world(testing::FakeThreads::Mode::Inline, admitted);
  Result<RequestHandler> handler = service::requestHandlerFor(
      world.parts, {.postBlocking = [](std::function<void()> task) -> Status {
        task();
        return {};
      }});
  ASSERT_TRUE(handler.ok()) << handler.error().text;
  test::CaughtAnswer caught;
  handler.value()(request("GET", "/ping"), caught.respond());
  ASSERT_TRUE(caught.response.has_value());
  EXPECT_EQ(caught.response->body, admitted);
}

TEST_F(AssemblyTest, LogsAnswersTheSinksRing) {
  ASSERT_TRUE(handler_.ok());
  EXPECT_EQ(send(request("GET", "/logs")).body, "");
  world_.sink.write("[helper] startup marker ZQ_HELPER_PORT=47991");
  const HttpResponse answer = send(request("GET", "/logs"));
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(answer.body, "[helper] startup marker ZQ_HELPER_PORT=47991\n");
  EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain");
}

TEST_F(AssemblyTest, UnknownRoutesAnswerMethodNotAllowed) {
  ASSERT_TRUE(handler_.ok());
  const HttpResponse answer = send(request("GET", "/nothing"));
  EXPECT_EQ(answer.status, 405U);
  EXPECT_EQ(answer.body, "HTTP method not allowed");
}

TEST_F(AssemblyTest, OwnerRoutesDecideOnTheCoreSlotAsBlockingTasks) {
  ASSERT_TRUE(handler_.ok());
  const std::string epoch = std::to_string(world_.bootEpoch.value());
  const std::string wrongEpoch = std::to_string(world_.bootEpoch.value() + 1);
  const HttpResponse start =
      send(request("POST", "/owner-start", {}, R"(["/core","","s",1,2,1,)" + wrongEpoch + "]"));
  EXPECT_EQ(start.status, 200U);
  EXPECT_EQ(test::header(start, "Content-Type"), "application/json");
  EXPECT_EQ(start.body, R"({"helperBootEpoch":)" + epoch + R"(,"status":"epochMismatch"})");

  world_.processes.add({.pid = 1, .startTime = 2});
  const std::string stopBody = R"({"sessionId":"s","ownerPid":1,"ownerStartTime":2,)"
                               R"("ownerGeneration":1,"expectedHelperBootEpoch":)" +
                               epoch + "}";
  const HttpResponse stop = send(onOwnerConnection(request("POST", "/owner-stop", {}, stopBody)));
  EXPECT_EQ(stop.status, 200U);
  EXPECT_EQ(stop.body, R"({"helperBootEpoch":)" + epoch + R"(,"status":"notRunning"})");
  // Without a connection whose peer is the named process, the request is refused.
  for (const auto& connection :
       {std::shared_ptr<ClientConnection>{},
        std::make_shared<ClientConnection>(testing::loopbackConnection(47991, 50002))}) {
    HttpRequest r = request("POST", "/owner-stop", {}, stopBody);
    r.connection = connection;
    EXPECT_EQ(send(std::move(r)).body, R"({"helperBootEpoch":)" + epoch +
                                           R"(,"reason":"requesterNotPeer","status":"failed"})");
  }
  EXPECT_EQ(send(request("POST", "/owner-start", {}, "{")).status, 400U);
  EXPECT_EQ(send(request("POST", "/owner-stop", {{"Content-Type", "text/plain"}}, "x")).status,
            415U);
}

TEST_F(AssemblyTest, AnOwnerTaskWithoutAResultAnswersTheTaskFailure) {
  ASSERT_TRUE(handler_.ok());
  const std::string epoch = std::to_string(world_.bootEpoch.value());
  const std::string startBody = R"(["/core","","s",1,2,1,)" + epoch + "]";
  const std::string stopBody = R"(["s",1,2,1,)" + epoch + "]";
  struct Case {
    Pool pool;
    std::string target;
    std::string body;
    std::string status;
  };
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
    const auto lines = send(request("GET", "/logs")).body;
    EXPECT_TRUE(lines.ends_with("[ipc-out] [w4b] " + c.target.substr(1) +
                                ": blocking task did not complete; answering " + c.status + "\n"))
        << lines;
  }
  EXPECT_EQ(world_.processes.calls().size(), 0U);  // no decision ran
}

TEST_F(AssemblyTest, StartAndStopReachTheCoreSlot) {
  ASSERT_TRUE(handler_.ok());
  const HttpResponse start = send(request("POST", "/start", {}, R"({"path":"/missing","arg":""})"));
  EXPECT_EQ(start.status, 200U);
  EXPECT_EQ(start.body, digestMismatchText("", owner::admittedDigest()));
  const HttpResponse stop = send(request("POST", "/stop", {}, "ignored"));
  EXPECT_EQ(stop.status, 200U);
  EXPECT_EQ(stop.body, "");
}

TEST_F(AssemblyTest, OnlyPingCarriesTheHelperHeaders) {
  ASSERT_TRUE(handler_.ok());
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

TEST_F(AssemblyTest, PipeProbeRunsTheProcesssProbeAsABlockingTask) {
  int posted = 0;
  // The process's probe on the world's pipes, clock and threads, as the world's process.
  auto handler = service::requestHandlerFor(
      world_.parts, {.postBlocking = [&posted](std::function<void()> task) -> Status {
        ++posted;
        task();
        return {};
      }});
  ASSERT_TRUE(handler.ok()) << handler.error().text;
  test::CaughtAnswer caught;
  (*handler)(request("GET", "/pipe-probe"), caught.respond());
  ASSERT_EQ(caught.calls, 1);
  const HttpResponse answer = *caught.response;
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(test::header(answer, "Content-Type"), "application/json");
  const std::regex healthyProbe(
      R"(\{"ok":true,"listener_ok":true,"client_connect_ok":true,"roundtrip_ok":true,)"
      R"("timed_out":false,"error_layer":null,"error":null,)"
      R"("pipe_name":"\\\\\\\\\.\\\\pipe\\\\TavrunePipeProbe_)" +
      std::to_string(testing::kFakeWorldProcessId) + R"(_[0-9]+"\})");
  EXPECT_TRUE(std::regex_match(answer.body, healthyProbe)) << answer.body;
}

// The session id is the owner's own text: the v1 refusal line that names it is one line in
// /logs and in helper.log, however the id tries to end it and forge the next.
TEST(V1RefusalLine, AnOwnersSessionIdCannotForgeAHelperLogLine) {
  testing::FakeWorld world(testing::FakeThreads::Mode::OwnThread, testsupport::sha256HexOf("core"),
                           testing::FakeClock::Advance::SleepsOnly);
  world.environment.set("ProgramData", "/pd");
  world.files.setContents("C:\\core.exe", "core");
  world.processes.addExecutable("C:\\core.exe", "core");
  world.processes.queueSpawn({.pid = 500, .startTime = 1500});
  Result<RequestHandler> handler =
      service::requestHandlerFor(world.parts, {.postBlocking = [](auto task) -> Status {
                                   task();
                                   return {};
                                 }});
  ASSERT_TRUE(handler.ok()) << handler.error().text;
  const auto send = [&](HttpRequest r) {
    test::CaughtAnswer caught;
    (*handler)(std::move(r), caught.respond());
    return caught.response.value_or(HttpResponse{}).body;
  };
  const std::string start = R"({"path":"C:\\core.exe","arg":""})";
  ASSERT_EQ(send(request("POST", "/start", {}, start)), "");

  static constexpr char kSessionId[] = "s\n2020-01-01T00:00:00.000Z\t[helper] FORGED\r\0\x1b[2J";
  owner::SlotOwner owner;
  owner.sessionId = std::string(kSessionId, sizeof kSessionId - 1);
  owner.process = {42, 77};
  owner.generation = 1;
  owner.core = owner::CoreIdentity{500, 1500, "\\\\?\\C:\\core.exe"};
  world.slot.lock().setOwner(owner);
  world.processes.add({.pid = 42, .startTime = 77});
  EXPECT_EQ(send(request("POST", "/start", {}, start)), kOwnerGuardRefusalText);

  const std::string line =
      "[ipc-out] [w4b] v1 /start refused: slot owned by session "
      "s\\n2020-01-01T00:00:00.000Z\\t[helper] FORGED\\r\\x00\\x1b[2J (pid 42)";
  ASSERT_TRUE(world.files.waitForWrites(1));
  EXPECT_EQ(testing::messagesIn(world.files, "/pd/Tavrune/helper.log"),
            std::vector<std::string>{line});
  EXPECT_EQ(send(request("GET", "/logs")), line + "\n");
}

}  // namespace
}  // namespace tavrune::hub
