#pragma once
// Routing of the control API: its seven routes with their body rules, the matching of a request
// against them, the combining of their rejections, and the request handler the HTTP server calls
// for every request it has parsed.
//
// The routes, in this fixed order:
//
//   1 GET  /ping         no body read
//   2 POST /start        JSON body, StartParams
//   3 POST /stop         no body read (a body, if any, and its Content-Type are ignored)
//   4 GET  /logs         no body read
//   5 GET  /pipe-probe   no body read
//   6 POST /owner-start  JSON body, OwnerStartParams, and the request's connection
//   7 POST /owner-stop   JSON body, OwnerStopParams, and the request's connection
//
// Every request, once its body has been read:
//  1. The browser and cross-site refusal (refusals.h) answers 403 before any route looks at
//     the request.
//  2. The routes are tried in table order until one accepts:
//     a. the request method must equal the route's method exactly (HEAD is not GET), else the
//        route rejects with "method not allowed";
//     b. the first segment of the request path (after the leading "/" up to the next "/" or the
//        end of the path; the query is not part of the path) must equal the route's segment byte
//        for byte, without percent-decoding, else the route rejects with "not found"; a route that
//        has no handler yet (unwired) rejects here as well, as if its path did not match;
//     c. a route with a JSON body then applies the body rules below and may still reject;
//        otherwise it yields the call that answers.
//  3. When every route rejected, their rejections are combined in route order (refusals.h) and
//     the combined rejection is the answer.
//
// JSON body rules, in this order:
//  1. Content-Type: absent is accepted; one header whose value is JSON (refusals.h) is
//     accepted; anything else, two Content-Type headers included, rejects with 415 "The
//     request's content-type is not supported".
//  2. A body the HTTP layer could not read (`HttpRequest::bodyReadError`) rejects with 400
//     "Request body read error: {detail}".
//  3. The body is decoded into the record (request_body.h); a failure rejects with 400
//     "Request body deserialize error: {detail}" and the handler is not called.
//
// A request whose body is at least `kLargeBodyBytes` long is served on the runner given for it
// (the runtime's workers): routing decodes the body, and a body that large takes long enough to
// hold up the other connections of a connection loop. Smaller requests are served on the calling
// thread.
//
// Segments are validated once, when a table is made: each must be non-empty and free of "/".
//
// Thread safety: a table is immutable once made, and the request handler may be called from any
// number of threads at once. The route handlers are called on those threads and must be safe for
// that. `respond` is called exactly once: at once, or later by the route's handler from any
// thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "service/hub/http_message.h"
#include "service/hub/refusals.h"
#include "service/hub/request_body.h"

namespace tavrune::hub {

// ---- Matching --------------------------------------------------------------------------------

// What a route yields for a request whose method and path segment matched.
using RouteOutcome = std::variant<RouteAction, Rejection>;

// A route's handler: given the matched request, either the call that answers it or a rejection
// (only the JSON body rules reject here).
using RouteHandler = std::function<RouteOutcome(const HttpRequest& request)>;

struct Route {
  std::string method;    // "GET" or "POST"
  std::string segment;   // e.g. "ping"
  RouteHandler handler;  // empty: not wired, the route rejects every request as not found
};

class RouteTable {
 public:
  // Fails with "invalid route segment `{segment}` of route {n}: ..." when a segment is empty or
  // holds "/" (n counts from 1).
  [[nodiscard]] static Result<RouteTable> create(std::vector<Route> routes);

  [[nodiscard]] const std::vector<Route>& routes() const { return routes_; }

 private:
  explicit RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {}

  std::vector<Route> routes_;
};

// The first segment of a request target: "/ping/x?y=1" gives "ping", "/" and "/?q" give "".
// A target that does not begin with "/" (not an origin-form path) gives nullopt: no route
// matches it.
[[nodiscard]] std::optional<std::string_view> firstPathSegment(std::string_view target);

// Tries the routes of `table` in order. Yields the accepting route's action, or the combined
// rejection of all routes.
[[nodiscard]] RouteOutcome matchRequest(const RouteTable& table, const HttpRequest& request);

// ---- Route handlers and the body rules -------------------------------------------------------

// A decoder of a parameter record from a whole body (request_body.h).
template <typename Params>
using ParamsDecoder = Result<Params> (*)(std::string_view body);

// The route handler of a route without a body: yields `action`, without looking at the request's
// body or headers; empty when `action` is empty (the route stays unwired).
[[nodiscard]] RouteHandler plainRoute(RouteAction action);

// Body rules 1 and 2: the rejection for `request`, or nullopt when its body may be decoded.
[[nodiscard]] std::optional<Rejection> checkJsonBodyRequest(const HttpRequest& request);

// The route handler that applies the JSON body rules with `decode` and calls `handler` with the
// record; empty when `handler` is empty (the route stays unwired).
template <typename Params>
[[nodiscard]] RouteHandler jsonBodyRoute(ParamsDecoder<Params> decode,
                                         std::type_identity_t<ParamsHandler<Params>> handler) {
  if (!handler) return {};
  return [decode, handler = std::move(handler)](const HttpRequest& request) -> RouteOutcome {
    if (auto rejection = checkJsonBodyRequest(request)) return *std::move(rejection);
    Result<Params> params = decode(request.body);
    if (!params) return bodyDeserializeError(params.error().fullText());
    return RouteAction([handler, decoded = std::move(params).value()](Respond respond) {
      handler(decoded, std::move(respond));
    });
  };
}

// As `jsonBodyRoute`, for a handler that is also given the request's connection.
template <typename Params>
[[nodiscard]] RouteHandler jsonBodyRouteOnConnection(
    ParamsDecoder<Params> decode, std::type_identity_t<ConnectionParamsHandler<Params>> handler) {
  if (!handler) return {};
  return [decode, handler = std::move(handler)](const HttpRequest& request) -> RouteOutcome {
    if (auto rejection = checkJsonBodyRequest(request)) return *std::move(rejection);
    Result<Params> params = decode(request.body);
    if (!params) return bodyDeserializeError(params.error().fullText());
    return RouteAction([handler, decoded = std::move(params).value(),
                        connection = request.connection](Respond respond) {
      handler(decoded, connection, std::move(respond));
    });
  };
}

// ---- The request handler ---------------------------------------------------------------------

// What each of the seven routes does once it accepted a request. A handler left empty leaves its
// route unwired: the route still rejects a request with another method as "method not allowed",
// and every other request as "not found", as if its path never matched.
struct ControlHandlers {
  RouteAction ping;
  ParamsHandler<StartParams> start;
  RouteAction stop;
  RouteAction logs;
  RouteAction pipeProbe;
  ConnectionParamsHandler<OwnerStartParams> ownerStart;
  ConnectionParamsHandler<OwnerStopParams> ownerStop;
};

inline constexpr std::size_t kLargeBodyBytes = std::size_t{64} * 1024;

// Runs a piece of work on another thread.
using RunElsewhere = std::function<void(std::function<void()>)>;

// The request handler for a server on `port` over the seven routes with `handlers`: the guard,
// the table, large bodies through `elsewhere` (empty: on the calling thread as well). Fails only
// when the route table cannot be built.
[[nodiscard]] Result<RequestHandler> controlRequestHandler(ControlHandlers handlers,
                                                           std::uint16_t port,
                                                           RunElsewhere elsewhere = {});

}  // namespace tavrune::hub
