/*
 * Collects matching header values as views into the request's own strings, valid only while those
 * stay unchanged.
 */
#include "service/hub/http_message.h"

namespace tavrune::hub {

std::vector<std::string_view> HttpRequest::headerValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& header : headers) {
    if (equalsIgnoringAsciiCase(header.name, name)) values.emplace_back(header.value);
  }
  return values;
}

}  // namespace tavrune::hub
