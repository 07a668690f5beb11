#pragma once
// A request body parsed as JSON, with a record of the object members that were given twice.
//
// The text must hold exactly one JSON value; whitespace around it is allowed, any other text
// after it is an error. The parsed document keeps one of each repeated member, so the members
// that appeared more than once are remembered per object; the readers of parameter records ask
// `repeated` for the members they know and refuse those (members they do not know are ignored,
// repeated or not).
//
// Nesting is bounded: a text whose arrays and objects open more than `kMaxJsonDepth` levels deep
// (the outermost one is level 1) is refused with `kTooDeepText` before any document is built, at
// the cost of reading the text up to the first bracket that is one level too deep. No body of
// this API needs more than 3 levels; an unbounded one would cost about 60 times its size as a
// document.
//
// A `JsonBody` is move-only: the record of repeated members refers to the objects of its own
// document.
//
// Thread safety: immutable after `parse`; const members may be used from any thread.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace tavrune::hub {

inline constexpr std::size_t kMaxJsonDepth = 32;
inline constexpr std::string_view kTooDeepText = "JSON nested deeper than 32 levels";

class JsonBody {
 public:
  // Parses `text`; a failure's text is `kTooDeepText` for a text nested too deep, else the JSON
  // reader's description with its position, e.g. "parse error at line 1, column 1: syntax error
  // while parsing value - unexpected end of input; expected '[', '{', or a literal".
  [[nodiscard]] static Result<JsonBody> parse(std::string_view text);

  JsonBody(JsonBody&&) = default;
  JsonBody& operator=(JsonBody&&) = default;
  JsonBody(const JsonBody&) = delete;
  JsonBody& operator=(const JsonBody&) = delete;

  [[nodiscard]] const nlohmann::json& value() const { return value_; }

  // True when `object` (an object of this document) had the member `name` more than once.
  [[nodiscard]] bool repeated(const nlohmann::json& object, std::string_view name) const;

 private:
  using RepeatedMembers =
      std::map<const nlohmann::json::object_t*, std::set<std::string, std::less<>>>;

  JsonBody(nlohmann::json value, RepeatedMembers repeated)
      : value_(std::move(value)), repeated_(std::move(repeated)) {}

  // Both keep their addresses when the document moves: objects live behind the json values'
  // own pointers.
  nlohmann::json value_;
  RepeatedMembers repeated_;
};

}  // namespace tavrune::hub
