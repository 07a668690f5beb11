#include "service/hub/request_guard.h"

#include <string>

#include "service/hub/answers.h"
#include "service/hub/ascii.h"

namespace tavrune::hub {
namespace {

bool isLoopbackHost(std::string_view host, std::uint16_t port) {
  const std::string portText = std::to_string(port);
  const std::string_view value = trimSpacesAndTabs(host);
  return equalsIgnoringAsciiCase(value, "127.0.0.1:" + portText) ||
         equalsIgnoringAsciiCase(value, "localhost:" + portText);
}

HttpResponse refusal(unsigned status, std::string_view text) {
  HttpResponse response = textAnswer(std::string(text));
  response.status = status;
  return response;
}

}  // namespace

std::optional<HttpResponse> refuseBrowserRequest(const HttpRequest& request, std::uint16_t port) {
  bool refused = !request.headerValues("Origin").empty();
  for (const std::string_view site : request.headerValues("Sec-Fetch-Site")) {
    refused = refused || trimSpacesAndTabs(site) != "none";
  }
  for (const std::string_view host : request.headerValues("Host")) {
    refused = refused || !isLoopbackHost(host, port);
  }
  if (!refused) return std::nullopt;
  return refusal(403, kBrowserRefusalText);
}

HttpResponse bodyTooLargeAnswer() {
  HttpResponse response = refusal(413, kBodyTooLargeText);
  response.closeConnection = true;
  return response;
}

}  // namespace tavrune::hub
