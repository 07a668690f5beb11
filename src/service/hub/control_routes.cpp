/*
 * Pairs each handler with its method and path and hands the list to the route table, whose
 * creation can fail. Handlers without a body are wrapped as they are, while the others are wrapped
 * together with the decoder that turns the JSON body into their parameters.
 */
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
  // The two owner routes use the wrapper that also passes on the request's connection.
  routes.push_back({"POST", "owner-start",
                    jsonBodyRouteOnConnection<OwnerStartParams>(decodeOwnerStartParams,
                                                                std::move(handlers.ownerStart))});
  routes.push_back({"POST", "owner-stop",
                    jsonBodyRouteOnConnection<OwnerStopParams>(decodeOwnerStopParams,
                                                               std::move(handlers.ownerStop))});
  return RouteTable::create(std::move(routes));
}

}  // namespace tavrune::hub
