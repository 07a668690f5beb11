#include "service/hub/answers.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "service/owner/json_values.h"

namespace tavrune::hub {
namespace {

// Room for the headers an answer usually ends up with (its Content-Type and a route's own), so
// that adding them does not grow the vector once per header.
constexpr std::size_t kUsualHeaderCount = 4;

}  // namespace

HttpResponse textAnswer(std::string text) {
  HttpResponse response;
  response.status = 200;
  response.headers.reserve(kUsualHeaderCount);
  response.headers.push_back({std::string(kContentTypeHeader), std::string(kTextPlainUtf8)});
  response.body = std::move(text);
  return response;
}

HttpResponse jsonAnswer(const nlohmann::json& value) {
  HttpResponse response;
  response.status = 200;
  response.headers.reserve(kUsualHeaderCount);
  response.headers.push_back({std::string(kContentTypeHeader), std::string(kApplicationJson)});
  response.body = owner::compactJson(value);
  return response;
}

}  // namespace tavrune::hub
