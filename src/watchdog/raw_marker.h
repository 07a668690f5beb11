#pragma once
// The marker file's JSON value as read, before any check of what it says.
//
// `parseRawMarker(text)` reads the whole UTF-8 text of proxy_owner.json. It is either an object
// whose keys "schema_version", "host", "port", "proxy_server", "set_at" and "pid" are all
// optional (a null value means the same as a missing key; other keys are skipped whatever their
// value), or an array of exactly these six values in this order. It gives nothing (the file is
// unreadable) when:
// - the text is not one JSON value followed by nothing but white space (a leading byte order mark
//   counts as something else), or is not valid UTF-8;
// - the value is neither an object nor such an array;
// - a key of the object is given twice;
// - "schema_version", "port" or "pid" is not a JSON integer that fits a signed 64-bit number (a
//   fraction or exponent, as in 8080.0, is not), or "host", "proxy_server" or "set_at" is not a
//   JSON string.
//
// Thread safety: pure function.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrune::watchdog {

struct RawMarker {
  std::optional<std::int64_t> schemaVersion{};
  std::optional<std::string> host{};
  std::optional<std::int64_t> port{};
  std::optional<std::string> proxyServer{};
  std::optional<std::string> setAt{};
  std::optional<std::int64_t> pid{};
  friend bool operator==(const RawMarker&, const RawMarker&) = default;
};

[[nodiscard]] std::optional<RawMarker> parseRawMarker(std::string_view text);

}  // namespace tavrune::watchdog
