/*
 * Builds the route table from the dependencies and hands it to the request handler as a shared
 * immutable object; a failure to build it comes back as a wrapped error.
 */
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
