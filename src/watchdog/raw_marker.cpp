/*
 * Reads the marker's JSON strictly into a RawMarker. parseRawMarker parses the text once, with a
 * callback that notices repeated top-level keys, and then passes the values to readField, found by
 * name in an object or by position in an array. Both forms share the index into kKeys, so the
 * order of that table decides which field a value fills.
 */
#include "watchdog/raw_marker.h"

#include <array>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace tavrune::watchdog {
namespace {

using nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The fields in the order of the array form.
constexpr std::array<std::string_view, 6> kKeys{"schema_version", "host",   "port",
                                                "proxy_server",   "set_at", "pid"};

// Reads one field's value into `marker`; false when its type is wrong. Null leaves it absent.
bool readField(std::size_t index, const json& value, RawMarker& marker) {
  if (value.is_null()) return true;
  // These are the positions of schema_version, port and pid in kKeys. Reordering that table means
  // changing these numbers and the two selections below as well.
  const bool integerField = index == 0 || index == 2 || index == 5;
  if (integerField) {
    std::int64_t number = 0;
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for them
    // too, so this test must come first. 9223372036854775807 still fits; one more is rejected
    // instead of wrapping to a negative number.
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      number = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
      number = value.get<std::int64_t>();
    } else {
      return false;  // a fraction, an exponent, a value beyond 64 bits, or not a number
    }
    (index == 0 ? marker.schemaVersion : index == 2 ? marker.port : marker.pid) = number;
    return true;
  }
  if (!value.is_string()) return false;
  (index == 1   ? marker.host
   : index == 3 ? marker.proxyServer
                : marker.setAt) = value.get<std::string>();
  return true;
}

}  // namespace

std::optional<RawMarker> parseRawMarker(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return std::nullopt;  // the parser would skip it

  bool duplicate = false;
  std::set<std::string> topLevelKeys;
  const json::parser_callback_t noteKeys = [&](int depth, json::parse_event_t event, json& parsed) {
    // Repeats have to be caught during parsing, because the finished object holds a key just once.
    // Depth 1 means the keys of the outermost object; repeats inside nested values are ignored.
    if (event == json::parse_event_t::key && depth == 1) {
      if (!topLevelKeys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    // Returning false would drop the element from the result, so duplicates are recorded in the
    // flag instead.
    return true;
  };
  // With exceptions off, malformed text comes back as a discarded value, which the next line turns
  // into an empty result.
  const json value = json::parse(text, noteKeys, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;

  RawMarker marker;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const auto it = value.find(kKeys[i]);
      if (it != value.end() && !readField(i, *it, marker)) return std::nullopt;
    }
    // An object with none of the keys, such as {}, still gives a marker with its fields absent;
    // promoteMarker then stops at the missing schema version.
    return marker;
  }
  if (value.is_array() && value.size() == kKeys.size()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!readField(i, value[i], marker)) return std::nullopt;
    }
    return marker;
  }
  return std::nullopt;
}

}  // namespace tavrune::watchdog
