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
