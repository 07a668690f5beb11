#pragma once
// Helpers for the control API's unit tests: building requests and catching answers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/hub/http_message.h"
#include "service/hub/refusals.h"
#include "service/hub/requester_peer.h"

namespace tavrune::hub::test {

// The peer check of a request whose connection comes from the process it names, and of one whose
// connection comes from another process.
inline const RequesterCheck kFromRequester = [](owner::OwnerRef) { return true; };
inline const RequesterCheck kFromAnotherProcess = [](owner::OwnerRef) { return false; };

inline HttpRequest request(std::string method, std::string target,
                           std::vector<HttpHeader> headers = {}, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The value of the one header `name` of `response`, nullopt when absent; a header given twice
// is reported as "<repeated>" so that a test expecting one value fails.
inline std::optional<std::string> header(const HttpResponse& response, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& h : response.headers) {
    if (!equalsIgnoringAsciiCase(h.name, name)) continue;
    found = found ? std::string("<repeated>") : h.value;
  }
  return found;
}

// Catches the answer given through a `Respond`, and how many times it was given.
struct CaughtAnswer {
  std::optional<HttpResponse> response;
  int calls = 0;

  Respond respond() {
    return [this](HttpResponse r) {
      ++calls;
      response = std::move(r);
    };
  }
};

}  // namespace tavrune::hub::test
