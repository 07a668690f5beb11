/*
 * Matches a parsed JSON object or array to a record's field list, then converts single fields on
 * request. The form is settled once, in read, which stores one pointer per field in shape order,
 * null where the field is absent; the converters then work by index alone. Those pointers lead
 * into the JsonBody, and the shape is held by pointer too, so both must outlive the RecordFields.
 */
#include "service/hub/record_fields.h"

#include <limits>

#include "service/owner/json_values.h"

namespace tavrune::hub {
namespace {

using nlohmann::json;

Error fail(std::string text) {
  return Error{0, std::move(text), {}};
}

// Gives "7 to 8" for 7 required of 8 fields, and plain "2" when both counts are 2.
std::string expectedLength(const RecordShape& shape) {
  std::string text = std::to_string(shape.required);
  if (shape.fields.size() != shape.required) text += " to " + std::to_string(shape.fields.size());
  return text;
}

}  // namespace

Result<RecordFields> RecordFields::read(const JsonBody& body, const RecordShape& shape) {
  const json& value = body.value();
  std::vector<const json*> values(shape.fields.size(), nullptr);
  if (value.is_array()) {
    if (value.size() < shape.required || value.size() > shape.fields.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected an array of " +
                  expectedLength(shape) + " elements for " + std::string(shape.name));
    }
    // A shorter array that passed the length check leaves its optional tail null.
    for (std::size_t i = 0; i < value.size(); ++i)
      values[i] = &value[i];
    return RecordFields(body, shape, std::move(values));
  }
  if (!value.is_object()) {
    return fail("invalid type: expected " + std::string(shape.name) +
                " as an object or an array, found " + owner::describeJsonValue(value));
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const std::string name(shape.fields[i]);
    // Repeats are asked of the body because the parsed object keeps one entry per name, so find
    // could not reveal them. Members outside the shape are not looked at in this loop.
    if (body.repeated(value, name)) return fail("duplicate field `" + name + "`");
    const auto it = value.find(name);
    if (it != value.end()) {
      values[i] = &*it;
    } else if (i < shape.required) {
      return fail("missing field `" + name + "`");
    }
  }
  return RecordFields(body, shape, std::move(values));
}

std::string RecordFields::fieldName(std::size_t index) const {
  return std::string(shape_->fields[index]);
}

Status RecordFields::text(std::size_t index, std::string& out) const {
  const json* value = values_[index];
  // After read, a null can only be an optional field, so this catches a converter used on one of
  // those.
  if (value == nullptr) return fail("missing field `" + fieldName(index) + "`");
  auto text = owner::readTextField(*value, shape_->fields[index]);
  if (!text) return text.error();
  out = std::move(text).value();
  return {};
}

Result<std::uint64_t> RecordFields::unsignedField(std::size_t index, std::uint64_t max,
                                                  std::string_view expected) const {
  const json* value = values_[index];
  if (value == nullptr) return fail("missing field `" + fieldName(index) + "`");
  return owner::readUnsignedField(*value, max, expected, shape_->fields[index]);
}

Status RecordFields::u32(std::size_t index, std::uint32_t& out) const {
  auto value = unsignedField(index, std::numeric_limits<std::uint32_t>::max(), owner::kExpectedU32);
  if (!value) return value.error();
  // The cast relies on the maximum passed above, which keeps the value within 32 bits.
  out = static_cast<std::uint32_t>(*value);
  return {};
}

Status RecordFields::u64(std::size_t index, std::uint64_t& out) const {
  auto value = unsignedField(index, std::numeric_limits<std::uint64_t>::max(), owner::kExpectedU64);
  if (!value) return value.error();
  out = *value;
  return {};
}

Status RecordFields::coreIdentity(std::size_t index,
                                  std::optional<owner::CoreIdentity>& out) const {
  const json* value = values_[index];
  // A field left off clears out and succeeds; a JSON null is a present value and goes on to the
  // reader below.
  if (value == nullptr) {
    out.reset();
    return {};
  }
  // The reader is lent the body's check for repeats, as the nested object cannot show them itself.
  auto identity = owner::optionalCoreIdentityFromJson(
      *value,
      [this](const json& object, std::string_view name) { return body_->repeated(object, name); });
  if (!identity) {
    return fail("invalid value for field `" + fieldName(index) + "`: " + identity.error().text);
  }
  out = std::move(identity).value();
  return {};
}

}  // namespace tavrune::hub
