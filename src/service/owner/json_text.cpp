/*
 * Turns JSON values into single-line text without throwing on invalid UTF-8.
 */
#include "service/owner/json_text.h"

namespace tavrune::owner {

std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavrune::owner
