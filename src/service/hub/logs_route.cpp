/*
 * Serves the recent log as text: the handler calls the stored text source with the entry separator
 * and moves the resulting string into a 200 response.
 */
#include "service/hub/logs_route.h"

#include <utility>

#include "service/hub/answers.h"

namespace tavrune::hub {

HttpResponse logsAnswer(std::string body) {
  HttpResponse response;
  response.status = 200;
  response.headers.push_back({std::string(kContentTypeHeader), std::string(kTextPlain)});
  response.body = std::move(body);
  return response;
}

RouteAction makeLogsHandler(LogText text) {
  return
      [text = std::move(text)](Respond respond) { respond(logsAnswer(text(kLogEntrySeparator))); };
}

}  // namespace tavrune::hub
