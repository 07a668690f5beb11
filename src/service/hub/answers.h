#pragma once
// The answer kinds of the control API's handlers: text answers and JSON answers, both status 200.
//
// JSON is written as `owner::compactJson` writes it (owner/json_values.h): compactly (no spaces or
// line breaks between tokens), with the members of every object in ascending byte order of their
// names (the order nlohmann::json's std::map-based objects keep) and with only what JSON requires
// escaped: non-ASCII text is written as UTF-8. A string that is not valid UTF-8 has its bad bytes
// replaced by U+FFFD rather than failing.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "service/hub/http_message.h"

namespace tavrune::hub {

inline constexpr std::string_view kContentTypeHeader = "Content-Type";
inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// Status 200, Content-Type "text/plain; charset=utf-8", `text` as the body unchanged.
[[nodiscard]] HttpResponse textAnswer(std::string text);

// Status 200, Content-Type "application/json", the compact JSON text of `value`.
[[nodiscard]] HttpResponse jsonAnswer(const nlohmann::json& value);

}  // namespace tavrune::hub
