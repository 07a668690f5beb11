#pragma once
// Reading single JSON values into the fields of request records, with the error texts that the
// 400 answers show ("invalid type for field `pid`: expected an unsigned 32-bit integer, found a
// string").

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace tavrune::owner {

inline constexpr std::string_view kExpectedU32 = "an unsigned 32-bit integer";
inline constexpr std::string_view kExpectedU64 = "an unsigned 64-bit integer";

// "null", "a string", "an object", the number itself, ...
[[nodiscard]] std::string describeJsonValue(const nlohmann::json& value);

// An integer from 0 to `max`; `expected` names the type in the error text.
[[nodiscard]] Result<std::uint64_t> readUnsignedField(const nlohmann::json& value,
                                                      std::uint64_t max, std::string_view expected,
                                                      std::string_view field);

// A JSON string.
[[nodiscard]] Result<std::string> readTextField(const nlohmann::json& value,
                                                std::string_view field);

}  // namespace tavrune::owner
