#pragma once
// Decoding the body of a JSON body route into its parameter record: the records, their decoders,
// the JSON rules and the two forms a record may take.
//
// Each decoder parses a whole request body (`JsonBody`) and reads the record in either form
// (`RecordFields`); it yields the record, or an error whose text names the problem. The routing
// layer (routes.h) turns that text into "Request body deserialize error: {text}".
//
// Thread safety: the records are plain values and the decoders pure functions. A `JsonBody` is
// immutable after `parse`; its const members may be used from any thread. A `RecordFields` needs
// none: it refers to the `JsonBody` and `RecordShape` it was read from, which must outlive it.
//
// Misuse: keeping a `RecordFields` past its `JsonBody` or `RecordShape`; asking `repeated` about
// an object of another document.
//
// Example:
//
//   auto params = decodeOwnerStopParams(R"({"sessionId":"s","ownerPid":7,"ownerStartTime":1,
//                                           "ownerGeneration":2,"expectedHelperBootEpoch":3})");
//   // or the array form: ["s",7,1,2,3] (the optional trailing `core` left off)

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "service/owner/core_identity.h"
#include "service/owner/process_identity.h"

namespace tavrune::hub {

// ---- The parameter records -------------------------------------------------------------------

// Field order (the order of the array form; ownerPid and ownerStartTime are read into `owner`):
//   StartParams:      path, arg
//   OwnerStartParams: path, arg, sessionId, ownerPid, ownerStartTime, ownerGeneration,
//                     expectedHelperBootEpoch, staleCore (optional, may be null or left off)
//   OwnerStopParams:  sessionId, ownerPid, ownerStartTime, ownerGeneration,
//                     expectedHelperBootEpoch, core (optional, may be null or left off)

// Body of POST /start.
struct StartParams {
  std::string path;  // the executable to start, used as given
  std::string arg;   // the core's single argument

  friend bool operator==(const StartParams&, const StartParams&) = default;
};

// Body of POST /owner-start.
struct OwnerStartParams {
  std::string path;
  std::string arg;
  std::string sessionId;
  owner::OwnerRef owner;  // ownerPid, ownerStartTime
  std::uint64_t ownerGeneration = 0;
  std::uint64_t expectedHelperBootEpoch = 0;
  std::optional<owner::CoreIdentity> staleCore;  // a core to remove before starting

  friend bool operator==(const OwnerStartParams&, const OwnerStartParams&) = default;
};

// Body of POST /owner-stop.
struct OwnerStopParams {
  std::string sessionId;
  owner::OwnerRef owner;  // ownerPid, ownerStartTime
  std::uint64_t ownerGeneration = 0;
  std::uint64_t expectedHelperBootEpoch = 0;
  std::optional<owner::CoreIdentity> core;  // a core to reclaim by identity

  friend bool operator==(const OwnerStopParams&, const OwnerStopParams&) = default;
};

[[nodiscard]] Result<StartParams> decodeStartParams(std::string_view body);
[[nodiscard]] Result<OwnerStartParams> decodeOwnerStartParams(std::string_view body);
[[nodiscard]] Result<OwnerStopParams> decodeOwnerStopParams(std::string_view body);

// ---- The JSON body ---------------------------------------------------------------------------

inline constexpr std::size_t kMaxJsonDepth = 32;
inline constexpr std::string_view kTooDeepText = "JSON nested deeper than 32 levels";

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
// Move-only: the record of repeated members refers to the objects of its own document.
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

// ---- The record forms -------------------------------------------------------------------------

struct RecordShape {
  std::string_view name;                     // the record's type name, for error texts
  std::span<const std::string_view> fields;  // field names in field order
  std::size_t required = 0;                  // how many leading fields are required
};

// One parameter record read from a parsed body, in either form:
//  - a JSON object whose members are named exactly as the record's fields (case-sensitive);
//    members the record does not know are ignored; a known member given twice or a missing
//    required member is an error;
//  - a JSON array of the field values in field order, of exactly the record's length, or shorter
//    by the optional trailing fields that are left off.
// `read` checks the form; the typed getters then convert one field each and name the field in
// their error texts. u32 and u64 fields take JSON integers in their exact ranges only (negative,
// fractional and out-of-range numbers are errors, "1.0" included).
class RecordFields {
 public:
  [[nodiscard]] static Result<RecordFields> read(const JsonBody& body, const RecordShape& shape);

  [[nodiscard]] Status text(std::size_t index, std::string& out) const;
  [[nodiscard]] Status u32(std::size_t index, std::uint32_t& out) const;
  [[nodiscard]] Status u64(std::size_t index, std::uint64_t& out) const;
  // A `CoreIdentity` in its read form; null or a field left off reads as absent.
  [[nodiscard]] Status coreIdentity(std::size_t index,
                                    std::optional<owner::CoreIdentity>& out) const;

 private:
  RecordFields(const JsonBody& body, const RecordShape& shape,
               std::vector<const nlohmann::json*> values)
      : body_(&body), shape_(&shape), values_(std::move(values)) {}

  [[nodiscard]] Result<std::uint64_t> unsignedField(std::size_t index, std::uint64_t max,
                                                    std::string_view expected) const;
  [[nodiscard]] std::string fieldName(std::size_t index) const;

  const JsonBody* body_;
  const RecordShape* shape_;
  std::vector<const nlohmann::json*> values_;  // null where an optional field is absent
};

}  // namespace tavrune::hub
