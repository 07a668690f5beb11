#include "service/hub/routes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/hub/refusals.h"

namespace tavrune::hub {

// ---- Matching --------------------------------------------------------------------------------

Result<RouteTable> RouteTable::create(std::vector<Route> routes) {
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const std::string& segment = routes[i].segment;
    const char* problem = segment.empty()                          ? "it is empty"
                          : segment.find('/') != std::string::npos ? "it holds \"/\""
                                                                   : nullptr;
    if (problem != nullptr) {
      return plainError("invalid route segment `" + segment + "` of route " +
                        std::to_string(i + 1) + ": " + problem);
    }
  }
  return RouteTable(std::move(routes));
}

std::optional<std::string_view> firstPathSegment(std::string_view target) {
  // The query is cut off first, so a slash inside it cannot end the segment: "/logs?x=/a" gives
  // "logs", not "logs?x=".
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
    if (request.method != route.method) {
      rejection = methodNotAllowed();
    } else if (!route.handler || segment != route.segment) {
      rejection = notFound();
    } else {
      RouteOutcome outcome = route.handler(request);
      if (std::holds_alternative<RouteAction>(outcome)) return outcome;
      rejection = std::get<Rejection>(std::move(outcome));
    }
    // The earlier rejection goes in first, which keeps route order: for POST /ping, the ping
    // route's methodNotAllowed is combined with the start route's notFound.
    combined = combined ? combineRejections(std::move(*combined), std::move(rejection))
                        : std::move(rejection);
  }
  return combined ? std::move(*combined) : notFound();
}

// ---- Route handlers and the body rules -------------------------------------------------------

RouteHandler plainRoute(RouteAction action) {
  // An empty action must give an empty handler: wrapped in a lambda it would look wired to
  // matchRequest, which would return it as accepted, and calling it would throw.
  if (!action) return {};
  return [action = std::move(action)](const HttpRequest& /*request*/) -> RouteOutcome {
    return action;
  };
}

std::optional<Rejection> checkJsonBodyRequest(const HttpRequest& request) {
  const auto contentTypes = request.headerValues("Content-Type");
  if (contentTypes.size() > 1 ||
      (contentTypes.size() == 1 && !isJsonContentType(contentTypes[0]))) {
    return unsupportedMediaType();
  }
  if (request.bodyReadError) return bodyReadError(*request.bodyReadError);
  return std::nullopt;
}

// ---- The request handler ---------------------------------------------------------------------

namespace {

// The guard, then the table: the accepting route's action is called with `respond`, or the
// combined rejection answered at once.
void serveRoutedRequest(const RouteTable& table, std::uint16_t port, HttpRequest request,
                        Respond respond) {
  // The guard runs before matching, so a refused request never has its body decoded or a handler
  // called.
  if (auto refusal = refuseBrowserRequest(request, port)) {
    respond(*std::move(refusal));
    return;
  }
  RouteOutcome outcome = matchRequest(table, request);
  if (auto* action = std::get_if<RouteAction>(&outcome)) {
    (*action)(std::move(respond));
    return;
  }
  respond(rejectionAnswer(std::get<Rejection>(outcome)));
}

}  // namespace

Result<RequestHandler> controlRequestHandler(ControlHandlers handlers, std::uint16_t port,
                                             RunElsewhere elsewhere) {
  std::vector<Route> routes;
  routes.push_back({"GET", "ping", plainRoute(std::move(handlers.ping))});
  routes.push_back(
      {"POST", "start", jsonBodyRoute<StartParams>(decodeStartParams, std::move(handlers.start))});
  routes.push_back({"POST", "stop", plainRoute(std::move(handlers.stop))});
  routes.push_back({"GET", "logs", plainRoute(std::move(handlers.logs))});
  routes.push_back({"GET", "pipe-probe", plainRoute(std::move(handlers.pipeProbe))});
  routes.push_back({"POST", "owner-start",
                    jsonBodyRouteOnConnection<OwnerStartParams>(decodeOwnerStartParams,
                                                                std::move(handlers.ownerStart))});
  routes.push_back({"POST", "owner-stop",
                    jsonBodyRouteOnConnection<OwnerStopParams>(decodeOwnerStopParams,
                                                               std::move(handlers.ownerStop))});
  auto made = RouteTable::create(std::move(routes));
  if (!made) return made.error().wrap("building the route table failed");

  auto table = std::make_shared<const RouteTable>(std::move(made).value());
  return RequestHandler([table = std::move(table), port, elsewhere = std::move(elsewhere)](
                            HttpRequest request, Respond respond) {
    // A body of exactly kLargeBodyBytes already goes elsewhere; without an executor, every size is
    // served on the calling thread.
    if (!elsewhere || request.body.size() < kLargeBodyBytes) {
      serveRoutedRequest(*table, port, std::move(request), std::move(respond));
      return;
    }
    // The work item copies the table's shared pointer, so the table lives until the work has run,
    // even if the request handler is gone by then.
    elsewhere([table, port, request = std::move(request), respond = std::move(respond)]() mutable {
      serveRoutedRequest(*table, port, std::move(request), std::move(respond));
    });
  });
}

}  // namespace tavrune::hub
