/*
 * Builds the plain-text ping answer with its two helper headers and wraps it in a handler.
 */
#include "service/hub/ping_route.h"

#include <utility>

#include "service/hub/answers.h"

namespace tavrune::hub {

HttpResponse pingAnswer(std::string_view digest, std::uint64_t bootEpoch) {
  HttpResponse response = textAnswer(std::string(digest));
  response.headers.push_back(
      {std::string(kOwnerProtocolHeader), std::string(kOwnerProtocolVersion)});
  response.headers.push_back({std::string(kBootEpochHeader), std::to_string(bootEpoch)});
  return response;
}

RouteAction makePingHandler(std::string digest, std::function<std::uint64_t()> epoch) {
  // The closure owns the digest, but asks for the epoch anew on each request.
  return [digest = std::move(digest), epoch = std::move(epoch)](Respond respond) {
    respond(pingAnswer(digest, epoch()));
  };
}

}  // namespace tavrune::hub
