#include "service/hub/rejection.h"

#include <utility>

#include "service/hub/answers.h"

namespace tavrune::hub {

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

}  // namespace tavrune::hub
