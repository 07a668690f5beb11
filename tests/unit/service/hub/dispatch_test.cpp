/*
 * Checks how control requests are routed, decoded and refused. A route table is built from stub
 * handlers that note their calls in a Calls record, a request is sent through it, and the caught
 * answer is compared with that record. dispatchRequest does the routing and decoding;
 * serveControlRequest puts the refusal of browser requests in front of it.
 * makeControlRequestHandler binds the table and port into one handler, which can pass large bodies
 * to a runner.
 */
#include "service/hub/dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "service/hub/answers.h"
#include "service/hub/control_routes.h"

namespace tavrune::hub {
namespace {

using test::request;

// Stub handlers that record what they were given and answer with their route's name.
struct Calls {
  // In the order of the calls, so a route that ran twice or beside another shows.
  std::vector<std::string> routes;
  std::optional<StartParams> start;
  std::optional<OwnerStartParams> ownerStart;
  std::optional<OwnerStopParams> ownerStop;
  // The connection the last owner route was handed with its record.
  std::optional<platform::TcpConnection> ownerConnection;
};

PlainHandler plainStub(Calls& calls, std::string name) {
  // Holds calls by reference, so the Calls must outlive the table built from these stubs.
  return [&calls, name](Respond respond) {
    calls.routes.push_back(name);
    respond(textAnswer(name));
  };
}

template <typename Params>
ParamsHandler<Params> paramsStub(Calls& calls, std::string name, std::optional<Params>& slot) {
  return [&calls, &slot, name](Params params, Respond respond) {
    calls.routes.push_back(name);
    slot = std::move(params);
    respond(textAnswer(name));
  };
}

template <typename Params>
ConnectionParamsHandler<Params> connectionStub(Calls& calls, std::string name,
                                               std::optional<Params>& slot) {
  return [&calls, &slot, name](Params params, std::optional<platform::TcpConnection> connection,
                               Respond respond) {
    calls.routes.push_back(name);
    slot = std::move(params);
    // Assigned even when empty, so a request without a connection clears what an earlier one left.
    calls.ownerConnection = connection;
    respond(textAnswer(name));
  };
}

ControlHandlers allStubs(Calls& calls) {
  // Each handler is set, because a route without one answers 405 like an unknown path.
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

HttpResponse dispatch(const RouteTable& table, HttpRequest r) {
  test::CaughtAnswer caught;
  dispatchRequest(table, std::move(r), caught.respond());
  // The stubs answer before dispatchRequest returns, so the one call can be checked here; a
  // handler that answers later needs a CaughtAnswer of its own.
  EXPECT_EQ(caught.calls, 1);
  // Without an answer the status is 0, which fails the caller's comparison instead of reading an
  // empty optional.
  return caught.response.value_or(HttpResponse{0, {}, "<no answer>", false});
}

// In the raw string the two backslashes are JSON's escape, so the decoded path is C:\core.exe with
// one.
constexpr const char* kStartBody = R"({"path":"C:\\core.exe","arg":"run"})";
// A record may be an object or an array of its members in order: staleCore is an array inside an
// object here, and kOwnerStopBody is an array as a whole.
constexpr const char* kOwnerStartBody =
    R"({"path":"p","arg":"a","sessionId":"s","ownerPid":1,"ownerStartTime":2,)"
    R"("ownerGeneration":3,"expectedHelperBootEpoch":4,"staleCore":[5,6,"q"]})";
constexpr const char* kOwnerStopBody = R"(["s",1,2,3,4])";

struct DispatchCase {
  std::string name;
  HttpRequest request;
  unsigned status;
  std::string body;  // a handler's answer is its route's name
};

// Stands for a body that broke off while it was read; the request is dispatched all the same, and
// the route decides whether the error matters.
HttpRequest withReadError(HttpRequest r, std::string error) {
  r.bodyReadError = std::move(error);
  return r;
}

const std::string kDeserialize = "Request body deserialize error: ";
const std::string kMediaType = "The request's content-type is not supported";
// Also the answer for a path no route has, where a 404 might be expected.
const std::string kMethod = "HTTP method not allowed";
const HttpHeader kJson{"Content-Type", "application/json"};

// The checks run in a fixed order, and the first that fails gives the answer: route and method
// (405), media type (415), body read error (400), decoding (400). So text/plain with a read error
// is 415. POST /stop takes no body and skips the last three. A missing Content-Type passes, but
// two of them are refused even when both say JSON. Parse errors name the column after the input:
// {"path": has 8 characters, so the error is at column 9.
std::vector<DispatchCase> allRoutesWiredCases() {
  // The first path segment picks the route: /ping/extra?x=1 reaches ping. It is compared without
  // folding case or decoding percent escapes, so /Ping and /p%69ng are unknown.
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

TEST(DispatchTest, RoutesEveryRequestToOneHandlerOrOneRejection) {
  for (auto& c : allRoutesWiredCases()) {
    SCOPED_TRACE(c.name);
    // New for each case, so routes holds the calls of this request alone.
    Calls calls;
    const auto table = controlRouteTable(allStubs(calls));
    ASSERT_TRUE(table.ok()) << table.error().text;
    // Moves the request out, which is why the loop takes the cases by non-const reference.
    const HttpResponse answer = dispatch(*table, std::move(c.request));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(answer.status, 404U);
    if (c.status == 200) {
      // The body is the route's name, so it also names the handler that must have run, once.
      EXPECT_EQ(calls.routes, std::vector<std::string>{c.body});
    } else {
      // The message is built only when the check fails, so front() is not called on an empty
      // vector.
      EXPECT_TRUE(calls.routes.empty()) << calls.routes.front();
    }
  }
}

TEST(DispatchTest, BodyRoutesHandTheDecodedRecordToTheirHandler) {
  Calls calls;
  const auto table = controlRouteTable(allStubs(calls));
  ASSERT_TRUE(table.ok());

  EXPECT_EQ(dispatch(*table, request("POST", "/start", {}, kStartBody)).body, "start");
  EXPECT_EQ(calls.start, (StartParams{"C:\\core.exe", "run"}));

  EXPECT_EQ(dispatch(*table, request("POST", "/owner-start", {}, kOwnerStartBody)).body,
            "owner-start");
  EXPECT_EQ(calls.ownerStart,
            (OwnerStartParams{"p", "a", "s", 1, 2, 3, 4, owner::CoreIdentity{5, 6, "q"}}));

  EXPECT_EQ(dispatch(*table, request("POST", "/owner-stop", {}, kOwnerStopBody)).body,
            "owner-stop");
  // The array has five members, so the optional sixth stays empty.
  EXPECT_EQ(calls.ownerStop, (OwnerStopParams{"s", 1, 2, 3, 4, std::nullopt}));
  EXPECT_EQ(calls.ownerConnection, std::nullopt);

  // The owner routes are handed the connection the request came on, for the peer check.
  const platform::TcpConnection connection{{{127, 0, 0, 1}, 47991}, {{127, 0, 0, 1}, 50123}};
  for (const auto* target : {"/owner-start", "/owner-stop"}) {
    // Clears the first target's value, which would otherwise hide a missing one for the second.
    calls.ownerConnection.reset();
    // The targets are char pointers, so one side is made a std::string to compare characters, not
    // addresses.
    HttpRequest r =
        request("POST", target, {},
                target == std::string("/owner-start") ? kOwnerStartBody : kOwnerStopBody);
    r.connection = connection;
    dispatch(*table, std::move(r));
    EXPECT_EQ(calls.ownerConnection, connection) << target;
  }

  // 3 * 1024 * 1024 = 3145728 characters must come through whole; dispatchRequest is given no
  // runner and serves a body of this size on the spot.
  const std::string bigArg(3 * 1024 * 1024, 'x');
  EXPECT_EQ(
      dispatch(*table, request("POST", "/start", {}, R"({"path":"p","arg":")" + bigArg + "\"}"))
          .body,
      "start");
  ASSERT_TRUE(calls.start.has_value());
  EXPECT_EQ(calls.start->arg.size(), bigArg.size());
}

TEST(DispatchTest, HandlersMayAnswerLaterThroughTheRespondTheyKeep) {
  Respond kept;
  ControlHandlers handlers;
  // Keeps the Respond instead of calling it, so dispatchRequest returns with the request still
  // open.
  handlers.ping = [&kept](Respond respond) { kept = std::move(respond); };
  const auto table = controlRouteTable(std::move(handlers));
  ASSERT_TRUE(table.ok());

  test::CaughtAnswer caught;
  dispatchRequest(*table, request("GET", "/ping"), caught.respond());
  EXPECT_EQ(caught.calls, 0);
  ASSERT_TRUE(kept);
  kept(textAnswer("late"));
  EXPECT_EQ(caught.calls, 1);
  EXPECT_EQ(caught.response->body, "late");
}

TEST(DispatchTest, UnwiredRoutesAnswerLikeUnknownPaths) {
  // Only ping and logs wired, as the service has them today.
  Calls calls;
  ControlHandlers handlers;
  handlers.ping = plainStub(calls, "ping");
  handlers.logs = plainStub(calls, "logs");
  const auto table = controlRouteTable(std::move(handlers));
  ASSERT_TRUE(table.ok());

  // An unwired route is refused before its body is considered: /start as text/plain is 405 here,
  // not 415, and /owner-start with a body that is not JSON is 405, not 400.
  const std::vector<HttpRequest> refused = {
      request("POST", "/start", {}, kStartBody),
      request("POST", "/start", {{"Content-Type", "text/plain"}}, "{"),
      request("POST", "/stop"),
      request("GET", "/pipe-probe"),
      request("POST", "/owner-start", {}, "not json"),
      request("POST", "/owner-stop", {}, kOwnerStopBody),
      request("GET", "/nothing"),
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.method + " " + r.target);
    const HttpResponse answer = dispatch(*table, r);
    EXPECT_EQ(answer.status, 405U);
    EXPECT_EQ(answer.body, kMethod);
  }
  EXPECT_TRUE(calls.routes.empty());
  EXPECT_EQ(dispatch(*table, request("GET", "/logs/x")).body, "logs");
  EXPECT_EQ(dispatch(*table, request("GET", "/ping")).body, "ping");
}

TEST(DispatchTest, ServeRefusesBrowserRequestsBeforeRouting) {
  Calls calls;
  const auto table = controlRouteTable(allStubs(calls));
  ASSERT_TRUE(table.ok());
  const auto serve = [&](HttpRequest r) {
    test::CaughtAnswer caught;
    serveControlRequest(*table, 47001, std::move(r), caught.respond());
    EXPECT_EQ(caught.calls, 1);
    return caught.response.value_or(HttpResponse{});
  };

  const HttpResponse pinged = serve(request("GET", "/ping", {{"Origin", "http://evil.example"}}));
  EXPECT_EQ(pinged.status, 403U);
  EXPECT_EQ(pinged.body, "Forbidden: browser and cross-site requests are not accepted");
  // A body that would be refused by the body rules is never looked at.
  EXPECT_EQ(serve(request("POST", "/start", {{"Host", "evil.example:47001"}}, "{")).status, 403U);
  // Both refusals came before a handler ran; the second body, a lone {, would have been a 400 if
  // it had been decoded.
  EXPECT_TRUE(calls.routes.empty());

  EXPECT_EQ(serve(request("GET", "/ping", {{"Host", "127.0.0.1:47001"}})).body, "ping");
  // 405 rather than 403 shows that the request passed the browser check and was refused by the
  // routing.
  EXPECT_EQ(serve(request("POST", "/nothing", {{"Host", "localhost:47001"}})).status, 405U);

  // No runner is passed here, and the answers are there as soon as handler returns. The handler
  // shares ownership of the table, so the one built in this expression lives on in it.
  const RequestHandler handler = makeControlRequestHandler(
      std::make_shared<const RouteTable>(controlRouteTable(allStubs(calls)).value()), 47001);
  test::CaughtAnswer caught;
  handler(request("GET", "/logs", {{"Host", "LOCALHOST:47001"}}), caught.respond());
  ASSERT_TRUE(caught.response.has_value());
  EXPECT_EQ(caught.response->body, "logs");
  handler(request("GET", "/logs", {{"Sec-Fetch-Site", "cross-site"}}), caught.respond());
  EXPECT_EQ(caught.response->status, 403U);
}

// A large body is decoded on the runner the handler was given, never on the calling thread (a
// connection loop); a body one byte smaller and a request without a body are served at once.
TEST(DispatchTest, LargeBodiesAreServedElsewhereAndSmallerOnesAtOnce) {
  Calls calls;
  std::vector<std::function<void()>> queued;
  const RequestHandler handler = makeControlRequestHandler(
      std::make_shared<const RouteTable>(controlRouteTable(allStubs(calls)).value()), 47001,
      [&queued](std::function<void()> work) { queued.push_back(std::move(work)); });
  // Builds a body of exactly size bytes. The text around the x's takes 19 + 2 = 21, so size must
  // be at least 21, or the unsigned subtraction would wrap.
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
  // The two earlier calls and no third: the large body has not reached its handler.
  EXPECT_EQ(calls.routes, (std::vector<std::string>{"start", "ping"}));
  ASSERT_EQ(queued.size(), 1U);
  // Runs the queued work by hand, in place of the runner's thread; the answer comes during this
  // call.
  queued.front()();
  EXPECT_EQ(large.calls, 1);
  ASSERT_TRUE(large.response.has_value());
  EXPECT_EQ(large.response->body, "start");
  ASSERT_TRUE(calls.start.has_value());
  EXPECT_EQ(calls.start->arg.size(),
            kLargeBodyBytes - std::string(R"({"path":"p","arg":""})").size());
}

}  // namespace
}  // namespace tavrune::hub
