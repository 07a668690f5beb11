#pragma once
// The ordered route table of the control API and the matching of a request against it.
//
// A route is a method, one path segment and a handler. For every request the routes are tried
// in table order until one accepts:
//  1. the request method must equal the route's method exactly (HEAD is not GET), else the route
//     rejects with "method not allowed";
//  2. the first segment of the request path (after the leading "/" up to the next "/" or the end
//     of the path; the query is not part of the path) must equal the route's segment byte for
//     byte, without percent-decoding, else the route rejects with "not found"; a route that has
//     no handler yet rejects here as well, as if its path did not match;
//  3. the route's handler then looks at the request: a route with a JSON body applies the body
//     rules (route_handlers.h) and may still reject; otherwise it yields the call that answers.
// When every route rejected, their rejections are combined in route order (rejection.h).
//
// Segments are validated once, when the table is made: each must be non-empty and free of "/".
//
// Thread safety: a table is immutable once made; `matchRequest` may run on any number of threads
// at once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "service/hub/http_message.h"
#include "service/hub/rejection.h"

namespace tavrune::hub {

// The call that answers an accepted request. The server's `Respond` is handed to it.
using RouteAction = std::function<void(Respond respond)>;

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

}  // namespace tavrune::hub
#pragma once
// Route handlers of the two kinds the control API has: routes that read nothing from the request
// and routes that take a JSON parameter record.
//
// JSON body rules, in this order:
//  1. Content-Type: absent is accepted; one header whose value is JSON (content_type.h) is
//     accepted; anything else, two Content-Type headers included, rejects with 415 "The
//     request's content-type is not supported".
//  2. A body the HTTP layer could not read (`HttpRequest::bodyReadError`) rejects with 400
//     "Request body read error: {detail}".
//  3. The body is decoded into the record; a failure rejects with 400 "Request body deserialize
//     error: {detail}" and the handler is not called.
//
// Thread safety: the handlers made here are as thread-safe as the functions they wrap; they keep
// no state of their own.

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/connection_peer.h"
#include "platform/result.h"
#include "service/hub/http_message.h"
#include "service/hub/rejection.h"
#include "service/hub/route_table.h"

namespace tavrune::hub {

// A handler of a route without a request body: given only a way to answer.
using PlainHandler = std::function<void(Respond respond)>;

// A handler of a route with a JSON parameter record.
template <typename Params>
using ParamsHandler = std::function<void(Params params, Respond respond)>;

// A handler of a route with a JSON parameter record that also needs the TCP connection the request
// came on (HttpRequest::connection).
template <typename Params>
using ConnectionParamsHandler = std::function<void(
    Params params, std::optional<platform::TcpConnection> connection, Respond respond)>;

// A decoder of a parameter record from a whole body (params.h).
template <typename Params>
using ParamsDecoder = Result<Params> (*)(std::string_view body);

// The route handler for `handler`; empty when `handler` is empty (the route stays unwired).
// The request's body and headers are not looked at.
[[nodiscard]] RouteHandler plainRoute(PlainHandler handler);

// Rules 1 and 2 above: the rejection for `request`, or nullopt when its body may be decoded.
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

}  // namespace tavrune::hub
#pragma once
// The control API's route table: seven routes in this fixed order.
//
//   1 GET  /ping         no body read
//   2 POST /start        JSON body, StartParams
//   3 POST /stop         no body read (a body, if any, and its Content-Type are ignored)
//   4 GET  /logs         no body read
//   5 GET  /pipe-probe   no body read
//   6 POST /owner-start  JSON body, OwnerStartParams, and the request's connection
//   7 POST /owner-stop   JSON body, OwnerStopParams, and the request's connection
//
// A handler left empty leaves its route unwired: the route still rejects a request with another
// method as "method not allowed", and every other request as "not found", as if its path never
// matched.
//
// Thread safety: the table is immutable; the handlers are called on the server's threads, any
// number at a time, and must be safe for that.

#include "platform/result.h"
#include "service/hub/params.h"
#include "service/hub/route_handlers.h"
#include "service/hub/route_table.h"

namespace tavrune::hub {

struct ControlHandlers {
  PlainHandler ping;
  ParamsHandler<StartParams> start;
  PlainHandler stop;
  PlainHandler logs;
  PlainHandler pipeProbe;
  ConnectionParamsHandler<OwnerStartParams> ownerStart;
  ConnectionParamsHandler<OwnerStopParams> ownerStop;
};

[[nodiscard]] Result<RouteTable> controlRouteTable(ControlHandlers handlers);

}  // namespace tavrune::hub
#pragma once
// The route table the service serves, wired to the process-wide state: /ping with the admitted
// digest and the helper boot epoch, /start and /stop with the core slot (run through
// `onV1Threads`), /logs with the log sink, /owner-start and /owner-stop with the core slot and the
// pool for blocking work, and /pipe-probe with `pipeProbe` run on that pool (left unwired when it
// is empty).
//
// The owner routes answer only requests whose connection comes from the process they name
// (`peers`, `unknownPeer`; requester_peer.h).
//
// `bootEpoch` is where /ping and the owner routes take the helper boot epoch from: the process's
// own (`helperBootEpoch`) unless a caller that drives the table on fakes gives a fixed one.
//
// Thread safety: as control_routes.h; everything `deps` refers to must outlive the table.

#include <cstdint>
#include <functional>

#include "logging/log_sink.h"
#include "platform/connection_peer.h"
#include "platform/result.h"
#include "service/hub/blocking_task.h"
#include "service/hub/boot_epoch.h"
#include "service/hub/pipe_probe_route.h"
#include "service/hub/requester_peer.h"
#include "service/hub/route_table.h"
#include "service/hub/v1_routes.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"

namespace tavrune::hub {

struct ProductRouteDeps {
  const logging::LogSink& sink;
  V1Routes& v1;
  owner::CoreSlot& slot;
  const owner::CoreServices& services;
  PostBlocking postBlocking;
  PipeProbeRun pipeProbe;
  std::function<std::uint64_t()> bootEpoch = helperBootEpoch;
  // Where a large body is decoded (the runtime's workers: a connection loop must not be held up);
  // empty: on the thread that hands the request to the table.
  std::function<void(std::function<void()>)> onWorkers = {};
  // Where /start and /stop do their work, which may block without a bound (threads that serve
  // nothing else); empty: on the thread that hands the request to the table.
  std::function<void(std::function<void()>)> onV1Threads = {};
  // Who is at the other end of an owner request's connection (requester_peer.h).
  const platform::ConnectionPeers* peers = &platform::systemConnectionPeers();
  UnknownPeer unknownPeer = buildUnknownPeer();
};

[[nodiscard]] Result<RouteTable> buildRouteTable(const ProductRouteDeps& deps);

}  // namespace tavrune::hub
#pragma once
// What happens to every request once its body has been read: the browser guard, then the
// product's route table; a large body is served on `deps.onWorkers` (dispatch.h).

#include <cstdint>

#include "platform/result.h"
#include "service/hub/http_message.h"
#include "service/hub/product_routes.h"

namespace tavrune::hub {

// Fails only when the route table cannot be built.
[[nodiscard]] Result<RequestHandler> productRequestHandler(const ProductRouteDeps& deps,
                                                           std::uint16_t port);

}  // namespace tavrune::hub
#pragma once
// Turning one request into one answer, without sockets: the function the HTTP server calls for
// every request it has parsed.
//
// `dispatchRequest` routes through the table (route_table.h): it either calls the accepting
// route's handler with `respond` or answers the combined rejection (rejection.h) at once.
// `serveControlRequest` first applies the browser and cross-site refusal (request_guard.h) and
// routes only what passes.
//
// The handler made by `makeControlRequestHandler` serves a request whose body is at least
// `kLargeBodyBytes` long through `elsewhere` (the runtime's workers): routing decodes the body,
// and a body that large takes long enough to hold up the other connections of a connection loop.
// Smaller requests are served on the calling thread.
//
// Thread safety: safe to call from any number of threads at once as long as the table lives.
// `respond` is called exactly once: at once, or later by the handler from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "service/hub/http_message.h"
#include "service/hub/route_table.h"

namespace tavrune::hub {

void dispatchRequest(const RouteTable& table, HttpRequest request, Respond respond);

// The guard for a server on `port`, then `dispatchRequest`.
void serveControlRequest(const RouteTable& table, std::uint16_t port, HttpRequest request,
                         Respond respond);

inline constexpr std::size_t kLargeBodyBytes = std::size_t{64} * 1024;

// Runs a piece of work on another thread.
using RunElsewhere = std::function<void(std::function<void()>)>;

// A `RequestHandler` for the HTTP server: `serveControlRequest` over `table`, which it keeps
// alive; large bodies through `elsewhere` (empty: on the calling thread as well).
[[nodiscard]] RequestHandler makeControlRequestHandler(std::shared_ptr<const RouteTable> table,
                                                       std::uint16_t port,
                                                       RunElsewhere elsewhere = {});

}  // namespace tavrune::hub
