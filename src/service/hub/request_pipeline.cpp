#include "service/hub/request_pipeline.h"

#include <memory>
#include <utility>

#include "service/hub/dispatch.h"
#include "service/hub/product_routes.h"

namespace tavrune::hub {

Result<RequestHandler> productRequestHandler(const logging::LogSink& sink, V1Routes& v1,
                                             std::uint16_t port, PostBlocking blocking) {
  auto table = buildRouteTable(sink, v1, std::move(blocking));
  if (!table) return table.error().wrap("building the route table failed");
  return makeControlRequestHandler(std::make_shared<const RouteTable>(std::move(table.value())),
                                   port);
}

}  // namespace tavrune::hub
