#pragma once
// The Content-Type rule of the JSON body routes.
//
// A value is JSON when it consists only of visible ASCII characters, spaces and tabs and parses
// as a media type (type "/" subtype, then any number of ";" parameters of the form name=token or
// name="quoted string", with optional spaces and tabs around the ";") whose type is "application"
// and whose subtype, not counting a suffix that begins at the first "+", is "json"; type and
// subtype compare without regard to ASCII letter case. So "application/json; charset=utf-8",
// "Application/JSON" and "application/json+x" are JSON; "application/problem+json",
// "text/plain", "*/*" and "" are not.
//
// Thread safety: pure function.

#include <string_view>

namespace tavrune::hub {

[[nodiscard]] bool isJsonContentType(std::string_view value);

}  // namespace tavrune::hub
