#pragma once
// What happens to every request once its body has been read: the browser guard, then the
// product's route table.

#include <cstdint>

#include "platform/result.h"
#include "service/hub/blocking_work.h"
#include "service/hub/http_message.h"
#include "service/hub/v1_routes.h"

namespace tavrune::logging {
class LogSink;
}

namespace tavrune::hub {

// Fails only when the route table cannot be built. Blocking work of the routes goes through
// `blocking` (product_routes.h).
[[nodiscard]] Result<RequestHandler> productRequestHandler(const logging::LogSink& sink,
                                                           V1Routes& v1, std::uint16_t port,
                                                           PostBlocking blocking = {});

}  // namespace tavrune::hub
