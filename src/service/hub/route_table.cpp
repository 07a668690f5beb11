/*
 * Validates route segments when a table is made and matches requests against it. matchRequest
 * takes the first path segment, tries the routes in order and returns the first action a handler
 * yields. Until then each route adds a rejection, and these are folded into the one that is
 * returned when no route accepts.
 */
#include "service/hub/route_table.h"

#include <optional>

namespace tavrune::hub {

Result<RouteTable> RouteTable::create(std::vector<Route> routes) {
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const std::string& segment = routes[i].segment;
    const char* problem = segment.empty()                          ? "it is empty"
                          : segment.find('/') != std::string::npos ? "it holds \"/\""
                                                                   : nullptr;
    if (problem != nullptr) {
      return Error{0,
                   "invalid route segment `" + segment + "` of route " + std::to_string(i + 1) +
                       ": " + problem,
                   {}};
    }
  }
  return RouteTable(std::move(routes));
}

std::optional<std::string_view> firstPathSegment(std::string_view target) {
  // The segment returned is a view into target, so the target's text must outlive it.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::string_view rest = path.substr(1);
  return rest.substr(0, rest.find('/'));
}

RouteOutcome matchRequest(const RouteTable& table, const HttpRequest& request) {
  const std::optional<std::string_view> segment = firstPathSegment(request.target);
  std::optional<Rejection> combined;
  for (const Route& route : table.routes()) {
    Rejection rejection;
    // The method is tested before the path, so a route with another method rejects with
    // methodNotAllowed even when its segment differs too.
    if (request.method != route.method) {
      rejection = methodNotAllowed();
    } else if (!route.handler || segment != route.segment) {
      rejection = notFound();
    } else {
      RouteOutcome outcome = route.handler(request);
      if (std::holds_alternative<RouteAction>(outcome)) return outcome;
      rejection = std::get<Rejection>(std::move(outcome));
    }
    combined = combined ? combineRejections(std::move(*combined), std::move(rejection))
                        : std::move(rejection);
  }
  // combined is empty here only when the table has no routes.
  return combined ? std::move(*combined) : notFound();
}

}  // namespace tavrune::hub
