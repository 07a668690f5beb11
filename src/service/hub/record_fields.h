#pragma once
// Reading one parameter record from a parsed JSON body, in either of its two forms:
//
//  - a JSON object whose members are named exactly as the record's fields (case-sensitive);
//    members the record does not know are ignored; a known member given twice or a missing
//    required member is an error;
//  - a JSON array of the field values in field order, of exactly the record's length, or shorter
//    by the optional trailing fields that are left off.
//
// `RecordFields::read` checks the form; the typed getters then convert one field each and name
// the field in their error texts. u32 and u64 fields take JSON integers in their exact ranges
// only (negative, fractional and out-of-range numbers are errors, "1.0" included).
//
// Thread safety: none needed; a `RecordFields` refers to the `JsonBody` and `RecordShape` it was
// read from, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "service/hub/json_body.h"
#include "service/owner/core_identity.h"

namespace tavrune::hub {

struct RecordShape {
  std::string_view name;                     // the record's type name, for error texts
  std::span<const std::string_view> fields;  // field names in field order
  std::size_t required = 0;                  // how many leading fields are required
};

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
