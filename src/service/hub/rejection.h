#pragma once
// Route rejections: why a route did not accept a request, how the rejections of all routes are
// combined into one, and the answer the combined rejection gives.
//
// Every route of the table rejects a request it does not take. When all of them rejected, the
// rejections are combined pairwise in route order (`combineRejections(earlier, later)`):
// not found gives way to the other rejection; method not allowed gives way to anything but not
// found; otherwise the higher status wins, and on equal statuses the earlier one.
//
// Thread safety: plain values and pure functions.

#include <string>
#include <string_view>

#include "service/hub/http_message.h"

namespace tavrune::hub {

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
// `later`.
[[nodiscard]] Rejection combineRejections(Rejection earlier, Rejection later);

// The answer for a (combined) rejection: its status and text with Content-Type
// "text/plain; charset=utf-8"; a not-found rejection answers 404 with an empty body and no
// Content-Type.
[[nodiscard]] HttpResponse rejectionAnswer(const Rejection& rejection);

}  // namespace tavrune::hub
