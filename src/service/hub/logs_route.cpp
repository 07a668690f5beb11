#include "service/hub/logs_route.h"

#include <utility>

#include "service/hub/answers.h"

namespace tavrune::hub {

HttpResponse logsAnswer(const std::vector<std::string>& entries) {
  HttpResponse response;
  response.status = 200;
  response.headers.push_back({std::string(kContentTypeHeader), std::string(kTextPlain)});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) response.body += '\n';
    response.body += entries[i];
  }
  return response;
}

PlainHandler makeLogsHandler(LogSnapshot snapshot) {
  return [snapshot = std::move(snapshot)](Respond respond) { respond(logsAnswer(snapshot())); };
}

}  // namespace tavrune::hub
