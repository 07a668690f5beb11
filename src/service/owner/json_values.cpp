#include "service/owner/json_values.h"

namespace tavrune::owner {

using nlohmann::json;

std::string describeJsonValue(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.dump();
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    default:
      return "an unexpected value";
  }
}

Result<std::uint64_t> readUnsignedField(const json& value, std::uint64_t max,
                                        std::string_view expected, std::string_view field) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) {
    return value.get<std::uint64_t>();
  }
  // "-0" is the only number the reader keeps as a signed integer that still names a valid value.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0) {
    return std::uint64_t{0};
  }
  const char* problem = value.is_number() ? "invalid value" : "invalid type";
  return plainError(std::string(problem) + " for field `" + std::string(field) + "`: expected " +
                    std::string(expected) + ", found " + describeJsonValue(value));
}

Result<std::string> readTextField(const json& value, std::string_view field) {
  if (!value.is_string()) {
    return plainError("invalid type for field `" + std::string(field) +
                      "`: expected a string, found " + describeJsonValue(value));
  }
  return value.get<std::string>();
}

std::string compactJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tavrune::owner
