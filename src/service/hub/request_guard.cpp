/*
 * Decides whether a request shows a browser's marks and builds the two refusal answers, 403 and
 * 413. The headers are folded into one flag, so any single header, repeated ones included, can
 * cause the refusal and none can undo it. Both answers go through one helper that sets the status
 * on a plain text answer.
 */
#include "service/hub/request_guard.h"

#include <array>
#include <charconv>
#include <string>

#include "service/hub/answers.h"
#include "service/hub/ascii.h"

namespace tavrune::hub {
namespace {

bool isLoopbackHost(std::string_view host, std::uint16_t port) {
  // A 16-bit port has at most five digits, so eight characters suffice.
  std::array<char, 8> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), port).ptr;
  const std::string_view portText(digits.data(), static_cast<std::size_t>(end - digits.data()));
  const std::string_view value = trimSpacesAndTabs(host);
  // The port is matched from the end and its colon stays in the name: for port 80,
  // "localhost:8080" ends with "80" but leaves "localhost:80", which matches neither name.
  if (!value.ends_with(portText)) return false;
  const std::string_view name = value.substr(0, value.size() - portText.size());
  return equalsIgnoringAsciiCase(name, "127.0.0.1:") || equalsIgnoringAsciiCase(name, "localhost:");
}

HttpResponse refusal(unsigned status, std::string_view text) {
  HttpResponse response = textAnswer(std::string(text));
  response.status = status;
  return response;
}

}  // namespace

std::optional<HttpResponse> refuseBrowserRequest(const HttpRequest& request, std::uint16_t port) {
  // One pass over the headers: this runs for every request.
  bool refused = false;
  for (const HttpHeader& header : request.headers) {
    if (equalsIgnoringAsciiCase(header.name, "Origin")) {
      refused = true;
    } else if (equalsIgnoringAsciiCase(header.name, "Sec-Fetch-Site")) {
      refused = refused || trimSpacesAndTabs(header.value) != "none";
    } else if (equalsIgnoringAsciiCase(header.name, "Host")) {
      refused = refused || !isLoopbackHost(header.value, port);
    }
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
