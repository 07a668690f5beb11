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
