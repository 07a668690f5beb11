#pragma once
// JSON in the owner protocol: reading single values into the fields of request records, and the
// one way the protocol writes JSON into log lines and answers.
//
// The readers answer the value or an Error whose text the 400 answers show as it is, naming the
// field, what was expected and what was found ("invalid type for field `pid`: expected an
// unsigned 32-bit integer, found a string"; a number out of range is an "invalid value").
// `readUnsignedField` reads "-0" as 0.
//
// `compactJson` writes compactly (no spaces or line breaks), with the members of every object in
// ascending byte order of their names (nlohmann::json's default object keeps that order),
// integers as integers and non-ASCII text as UTF-8; bytes that are not valid UTF-8 are replaced by
// U+FFFD instead of failing.
//
//   TAVRUNE_ASSIGN_OR_RETURN(const std::uint64_t pid,
//                            readUnsignedField(value, 0xFFFFFFFF, kExpectedU32, "pid"));
//   const std::string line = compactJson({{"pid", pid}, {"state", "owned"}});
//
// Thread safety: pure functions.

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

// The protocol's JSON text of `value`.
[[nodiscard]] std::string compactJson(const nlohmann::json& value);

}  // namespace tavrune::owner
