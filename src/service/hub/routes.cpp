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
    combined = combined ? combineRejections(std::move(*combined), std::move(rejection))
                        : std::move(rejection);
  }
  return combined ? std::move(*combined) : notFound();
}

}  // namespace tavrune::hub
#include "service/hub/route_handlers.h"

#include "service/hub/content_type.h"

namespace tavrune::hub {

RouteHandler plainRoute(PlainHandler handler) {
  if (!handler) return {};
  return [handler = std::move(handler)](const HttpRequest& /*request*/) -> RouteOutcome {
    return RouteAction(handler);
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

}  // namespace tavrune::hub
#include "service/hub/control_routes.h"

#include <utility>
#include <vector>

namespace tavrune::hub {

Result<RouteTable> controlRouteTable(ControlHandlers handlers) {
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
  return RouteTable::create(std::move(routes));
}

}  // namespace tavrune::hub
#include "service/hub/product_routes.h"

#include <string>
#include <utility>

#include "service/hub/control_routes.h"
#include "service/hub/logs_route.h"
#include "service/hub/owner_routes.h"
#include "service/hub/ping_route.h"
#include "service/owner/admitted_digest.h"

namespace tavrune::hub {

Result<RouteTable> buildRouteTable(const ProductRouteDeps& deps) {
  ControlHandlers handlers;
  handlers.ping = makePingHandler(std::string(owner::admittedDigest()), deps.bootEpoch);
  const auto onV1Threads =
      deps.onV1Threads ? deps.onV1Threads : [](std::function<void()> work) { work(); };
  handlers.start = [&v1 = deps.v1, onV1Threads](StartParams params, Respond respond) {
    onV1Threads([&v1, params = std::move(params), respond = std::move(respond)] {
      respond(v1.start(params));
    });
  };
  handlers.stop = [&v1 = deps.v1, onV1Threads](Respond respond) {
    onV1Threads([&v1, respond = std::move(respond)] { respond(v1.stop()); });
  };
  handlers.logs = makeLogsHandler(
      [&sink = deps.sink](std::string_view separator) { return sink.joined(separator); });
  const OwnerRouteDeps owners{deps.slot,      deps.services, deps.postBlocking,
                              deps.bootEpoch, *deps.peers,   deps.unknownPeer};
  handlers.ownerStart = ownerStartHandler(owners);
  handlers.ownerStop = ownerStopHandler(owners);
  if (deps.pipeProbe) handlers.pipeProbe = makePipeProbeHandler(deps.postBlocking, deps.pipeProbe);
  return controlRouteTable(std::move(handlers));
}

}  // namespace tavrune::hub
#include "service/hub/request_pipeline.h"

#include <memory>
#include <utility>

#include "service/hub/dispatch.h"
#include "service/hub/product_routes.h"

namespace tavrune::hub {

Result<RequestHandler> productRequestHandler(const ProductRouteDeps& deps, std::uint16_t port) {
  auto table = buildRouteTable(deps);
  if (!table) return table.error().wrap("building the route table failed");
  return makeControlRequestHandler(std::make_shared<const RouteTable>(std::move(table.value())),
                                   port, deps.onWorkers);
}

}  // namespace tavrune::hub
#include "service/hub/dispatch.h"

#include <utility>
#include <variant>

#include "service/hub/request_guard.h"

namespace tavrune::hub {

void dispatchRequest(const RouteTable& table, HttpRequest request, Respond respond) {
  RouteOutcome outcome = matchRequest(table, request);
  if (auto* action = std::get_if<RouteAction>(&outcome)) {
    (*action)(std::move(respond));
    return;
  }
  respond(rejectionAnswer(std::get<Rejection>(outcome)));
}

void serveControlRequest(const RouteTable& table, std::uint16_t port, HttpRequest request,
                         Respond respond) {
  if (auto refusal = refuseBrowserRequest(request, port)) {
    respond(*std::move(refusal));
    return;
  }
  dispatchRequest(table, std::move(request), std::move(respond));
}

RequestHandler makeControlRequestHandler(std::shared_ptr<const RouteTable> table,
                                         std::uint16_t port, RunElsewhere elsewhere) {
  return [table = std::move(table), port, elsewhere = std::move(elsewhere)](HttpRequest request,
                                                                            Respond respond) {
    if (!elsewhere || request.body.size() < kLargeBodyBytes) {
      serveControlRequest(*table, port, std::move(request), std::move(respond));
      return;
    }
    elsewhere([table, port, request = std::move(request), respond = std::move(respond)]() mutable {
      serveControlRequest(*table, port, std::move(request), std::move(respond));
    });
  };
}

}  // namespace tavrune::hub
