#include "service/hub/request_pipeline.h"

#include <memory>

#include "service/hub/dispatch.h"
#include "service/hub/product_routes.h"

namespace tavrune::hub {

Result<RequestHandler> productRequestHandler(const logging::LogSink& sink, std::uint16_t port) {
  auto table = buildRouteTable(sink);
  if (!table) return table.error().wrap("building the route table failed");
  return makeControlRequestHandler(std::make_shared<const RouteTable>(std::move(table.value())),
                                   port);
}

}  // namespace tavrune::hub
