/*
 * Wraps a plain handler as a route that accepts without looking at the request, and gives the JSON
 * routes the check they run before decoding, in which a wrong content type wins over a read error.
 */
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
