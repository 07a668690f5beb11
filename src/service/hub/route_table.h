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
