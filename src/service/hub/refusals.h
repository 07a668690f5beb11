#pragma once
// Refusals: every answer the control API gives a request it does not serve, and the rules that
// decide it.
//
// Before routing (routes.h), every request passes the browser and cross-site refusal and the
// server's bounds on requests being received (the body size cap, and in http_server.h the stall
// limit and the memory all bodies being received share). Each route of the table then accepts a
// request or rejects it with a `Rejection`; when all of them rejected, their rejections are
// combined in route order into the one that is answered.
//
// HTTP header names and values compare without regard to letter case only in the ASCII range and
// are padded with spaces and tabs (the ASCII helpers of http_message.h).
//
// Thread safety: plain values and pure functions.
//
// Example (the routing layer):
//
//   if (auto refusal = refuseBrowserRequest(request, port)) return respond(*std::move(refusal));
//   Rejection kept = firstRouteRejection;  // then, for each later route in table order:
//   kept = combineRejections(std::move(kept), std::move(laterRouteRejection));
//   respond(rejectionAnswer(kept));  // e.g. 405 "HTTP method not allowed"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/http_message.h"

namespace tavrune::hub {

// ---- Before routing: the browser guard and the body size cap ---------------------------------

inline constexpr std::string_view kBrowserRefusalText =
    "Forbidden: browser and cross-site requests are not accepted";
inline constexpr std::string_view kBodyTooLargeText = "Request body too large";
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1024} * 1024;
inline constexpr std::string_view kRequestTimeoutText = "Request timed out";
inline constexpr std::string_view kBodiesOverBudgetText = "Too many request bodies in progress";

// The control API serves only local programs, never web pages. A page in a browser can reach the
// loopback address 127.0.0.1 (directly, or through a host name that a hostile DNS server points
// there), so a request that shows a browser's marks is refused with 403: any "Origin" header,
// whatever its value; a "Sec-Fetch-Site" header whose value is not "none" (a browser sends "none"
// only for navigations the user started); a "Host" header other than "127.0.0.1:{port}" or
// "localhost:{port}" (compared without regard to letter case). A request without a Host header
// is allowed.
//
// The 403 answer (Content-Type "text/plain; charset=utf-8", `kBrowserRefusalText`) when
// `request` must be refused, for a server listening on `port`; nullopt when it may be routed.
[[nodiscard]] std::optional<HttpResponse> refuseBrowserRequest(const HttpRequest& request,
                                                               std::uint16_t port);

// The server reads at most `kMaxBodyBytes` of a request body; a longer body gets this answer:
// status 413, Content-Type "text/plain; charset=utf-8", `kBodyTooLargeText`, and the connection
// closed after it. The largest honest body of this API is well under 256 KiB (a Windows path and
// a command line are each at most 32,767 UTF-16 units).
[[nodiscard]] HttpResponse bodyTooLargeAnswer();

// For a request head or body that stalls, status 408 with `kRequestTimeoutText`; for a body that
// finds no room in the memory all bodies being received share, status 503 with
// `kBodiesOverBudgetText`. Each Content-Type "text/plain; charset=utf-8" and the connection closed
// after it.
[[nodiscard]] HttpResponse requestTimeoutAnswer();
[[nodiscard]] HttpResponse bodiesOverBudgetAnswer();

// ---- Route rejections ------------------------------------------------------------------------

inline constexpr std::string_view kMethodNotAllowedText = "HTTP method not allowed";
inline constexpr std::string_view kUnsupportedMediaTypeText =
    "The request's content-type is not supported";
inline constexpr std::string_view kBodyDeserializeErrorPrefix = "Request body deserialize error: ";
inline constexpr std::string_view kBodyReadErrorPrefix = "Request body read error: ";

enum class RejectionKind {
  NotFound,              // 404: the path segment is not the route's (or the route is not wired)
  MethodNotAllowed,      // 405: the method is not the route's
  UnsupportedMediaType,  // 415: a Content-Type that is not JSON on a JSON body route
  BodyDeserialize,       // 400: the body is not the route's parameter record
  BodyRead,              // 400: the body could not be read from the connection
};

struct Rejection {
  RejectionKind kind = RejectionKind::NotFound;
  unsigned status = 404;
  std::string text;  // the answer body

  friend bool operator==(const Rejection&, const Rejection&) = default;
};

[[nodiscard]] Rejection notFound();
[[nodiscard]] Rejection methodNotAllowed();
[[nodiscard]] Rejection unsupportedMediaType();
// `detail` names the problem (the JSON reader's description).
[[nodiscard]] Rejection bodyDeserializeError(std::string_view detail);
// `detail` is the HTTP layer's description of the failed read.
[[nodiscard]] Rejection bodyReadError(std::string_view detail);

// The rejection kept when the route tried earlier rejected with `earlier` and a later one with
// `later`: not found gives way to the other rejection; method not allowed gives way to anything
// but not found; otherwise the higher status wins, and on equal statuses the earlier one.
[[nodiscard]] Rejection combineRejections(Rejection earlier, Rejection later);

// The answer for a (combined) rejection: its status and text with Content-Type
// "text/plain; charset=utf-8"; a not-found rejection answers 404 with an empty body and no
// Content-Type.
[[nodiscard]] HttpResponse rejectionAnswer(const Rejection& rejection);

// ---- The Content-Type rule --------------------------------------------------------------------

// The rule of the JSON body routes (415 when it fails): a value is JSON when it consists only of
// visible ASCII characters, spaces and tabs and parses as a media type (type "/" subtype, then any
// number of ";" parameters of the form name=token or name="quoted string", with optional spaces
// and tabs around the ";") whose type is "application" and whose subtype, not counting a suffix
// that begins at the first "+", is "json"; type and subtype compare without regard to ASCII letter
// case. So "application/json; charset=utf-8", "Application/JSON" and "application/json+x" are
// JSON; "application/problem+json", "text/plain", "*/*" and "" are not.
[[nodiscard]] bool isJsonContentType(std::string_view value);

}  // namespace tavrune::hub
