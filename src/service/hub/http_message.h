#pragma once
// The HTTP request and answer as the control API's routing and handlers see them, free of the
// HTTP library: the server turns a parsed request into an `HttpRequest` and sends the
// `HttpResponse` it is given back. Header names and values compare through the ASCII helpers at
// the end (letter case folded in the ASCII range only, spaces and tabs trimmed).

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrune::hub {

class ClientConnection;  // client_connection.h

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target, e.g. "/ping/x?y=1"
  std::vector<HttpHeader> headers;
  std::string body;
  // Set when the body could not be read from the connection (the HTTP layer's description).
  std::optional<std::string> bodyReadError;
  // The TCP connection the request came on, as the server keeps it while it is open; null when
  // the request came some other way or its endpoints could not be read (no peer can be named for
  // it).
  std::shared_ptr<ClientConnection> connection;

  // Values of every header named `name` (compared without regard to letter case), in order.
  [[nodiscard]] std::vector<std::string_view> headerValues(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<HttpHeader> headers;  // Content-Length is added by the server
  std::string body;
  // The server closes the connection after sending this answer.
  bool closeConnection = false;
};

// Hands the answer to a request back to its connection; callable once, from any thread.
using Respond = std::function<void(HttpResponse)>;

// The call that answers a request once routing has accepted it (routes.h): the route's own work,
// given only the way to answer.
using RouteAction = std::function<void(Respond respond)>;

// The call that answers a request of a route with a JSON parameter record, given the decoded
// record (request_body.h).
template <typename Params>
using ParamsHandler = std::function<void(Params params, Respond respond)>;

// As `ParamsHandler`, for a route that also needs the TCP connection the request came on
// (HttpRequest::connection).
template <typename Params>
using ConnectionParamsHandler = std::function<void(
    Params params, std::shared_ptr<ClientConnection> connection, Respond respond)>;

// A request handler: answers through `respond`, at once or later from any thread.
using RequestHandler = std::function<void(HttpRequest request, Respond respond)>;

// ---- ASCII helpers ---------------------------------------------------------------------------

[[nodiscard]] constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal once ASCII letters are folded to lower case.
[[nodiscard]] constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// `text` without leading and trailing spaces and horizontal tabs.
[[nodiscard]] constexpr std::string_view trimSpacesAndTabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace tavrune::hub
