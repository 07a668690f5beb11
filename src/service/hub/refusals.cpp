#include "service/hub/refusals.h"

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "service/hub/answers.h"

namespace tavrune::hub {

// ---- Before routing: the browser guard and the body size cap ---------------------------------
namespace {

bool isLoopbackHost(std::string_view host, std::uint16_t port) {
  std::array<char, 8> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), port).ptr;
  const std::string_view portText(digits.data(), static_cast<std::size_t>(end - digits.data()));
  const std::string_view value = trimSpacesAndTabs(host);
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

HttpResponse requestTimeoutAnswer() {
  HttpResponse response = refusal(408, kRequestTimeoutText);
  response.closeConnection = true;
  return response;
}

HttpResponse bodiesOverBudgetAnswer() {
  HttpResponse response = refusal(503, kBodiesOverBudgetText);
  response.closeConnection = true;
  return response;
}

// ---- Route rejections ------------------------------------------------------------------------

Rejection notFound() {
  return {RejectionKind::NotFound, 404, {}};
}

Rejection methodNotAllowed() {
  return {RejectionKind::MethodNotAllowed, 405, std::string(kMethodNotAllowedText)};
}

Rejection unsupportedMediaType() {
  return {RejectionKind::UnsupportedMediaType, 415, std::string(kUnsupportedMediaTypeText)};
}

Rejection bodyDeserializeError(std::string_view detail) {
  return {RejectionKind::BodyDeserialize, 400,
          std::string(kBodyDeserializeErrorPrefix) + std::string(detail)};
}

Rejection bodyReadError(std::string_view detail) {
  return {RejectionKind::BodyRead, 400, std::string(kBodyReadErrorPrefix) + std::string(detail)};
}

Rejection combineRejections(Rejection earlier, Rejection later) {
  if (earlier.kind == RejectionKind::NotFound) return later;
  if (later.kind == RejectionKind::NotFound) return earlier;
  if (earlier.kind == RejectionKind::MethodNotAllowed) return later;
  if (later.kind == RejectionKind::MethodNotAllowed) return earlier;
  return later.status > earlier.status ? std::move(later) : std::move(earlier);
}

HttpResponse rejectionAnswer(const Rejection& rejection) {
  if (rejection.kind == RejectionKind::NotFound) {
    HttpResponse response;
    response.status = 404;
    return response;
  }
  HttpResponse response = textAnswer(rejection.text);
  response.status = rejection.status;
  return response;
}

// ---- The Content-Type rule --------------------------------------------------------------------

namespace {

constexpr bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr bool isAllowedChar(char c) {
  return c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E);
}

// Reads one token at `pos`, advancing past it; empty when there is none.
std::string_view readToken(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && isTokenChar(text[pos]))
    ++pos;
  return text.substr(start, pos - start);
}

void skipSpacesAndTabs(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
    ++pos;
}

// Reads a quoted string at `pos` (which holds the opening quote), advancing past it.
bool readQuotedString(std::string_view text, std::size_t& pos) {
  ++pos;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (pos + 1 >= text.size()) return false;
      pos += 2;
      continue;
    }
    ++pos;
  }
  return false;
}

// Parameters after the subtype: *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
bool parametersWellFormed(std::string_view text, std::size_t pos) {
  while (true) {
    skipSpacesAndTabs(text, pos);
    if (pos == text.size()) return true;
    if (text[pos] != ';') return false;
    ++pos;
    skipSpacesAndTabs(text, pos);
    if (pos == text.size() || text[pos] == ';') continue;
    if (readToken(text, pos).empty()) return false;
    if (pos == text.size() || text[pos] != '=') return false;
    ++pos;
    if (pos < text.size() && text[pos] == '"') {
      if (!readQuotedString(text, pos)) return false;
    } else if (readToken(text, pos).empty()) {
      return false;
    }
  }
}

}  // namespace

bool isJsonContentType(std::string_view value) {
  for (const char c : value) {
    if (!isAllowedChar(c)) return false;
  }
  const std::string_view text = trimSpacesAndTabs(value);
  std::size_t pos = 0;
  const std::string_view type = readToken(text, pos);
  if (type.empty() || pos == text.size() || text[pos] != '/') return false;
  ++pos;
  const std::string_view subtype = readToken(text, pos);
  if (subtype.empty() || !parametersWellFormed(text, pos)) return false;
  const std::string_view base = subtype.substr(0, subtype.find('+'));
  return equalsIgnoringAsciiCase(type, "application") && equalsIgnoringAsciiCase(base, "json");
}

}  // namespace tavrune::hub
