#include "service/owner/core_identity.h"

#include <array>
#include <limits>

namespace tavrune::owner {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> kFieldNames = {"pid", "startTime", "canonicalPath"};

Error fail(std::string text) {
  return Error{0, std::move(text), {}};
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.dump();
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    default:
      return "an unexpected value";
  }
}

Result<std::uint64_t> readUnsigned(const json& value, std::uint64_t max, std::string_view expected,
                                   std::string_view field) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) {
    return value.get<std::uint64_t>();
  }
  // "-0" is the only number the reader keeps as a signed integer that still names a valid value.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0) {
    return std::uint64_t{0};
  }
  const char* problem = value.is_number() ? "invalid value" : "invalid type";
  return fail(std::string(problem) + " for field `" + std::string(field) + "`: expected " +
              std::string(expected) + ", found " + describe(value));
}

Result<CoreIdentity> fromFields(const json& pid, const json& startTime, const json& path) {
  auto pidValue = readUnsigned(pid, std::numeric_limits<std::uint32_t>::max(),
                               "an unsigned 32-bit integer", kFieldNames[0]);
  if (!pidValue) return pidValue.error();
  auto startValue = readUnsigned(startTime, std::numeric_limits<std::uint64_t>::max(),
                                 "an unsigned 64-bit integer", kFieldNames[1]);
  if (!startValue) return startValue.error();
  if (!path.is_string()) {
    return fail("invalid type for field `canonicalPath`: expected a string, found " +
                describe(path));
  }
  return CoreIdentity{static_cast<std::uint32_t>(*pidValue), *startValue, path.get<std::string>()};
}

}  // namespace

json coreIdentityJson(const CoreIdentity& identity) {
  json out = json::object();
  out["canonicalPath"] = identity.canonicalPath;
  out["pid"] = identity.pid;
  out["startTime"] = identity.startTime;
  return out;
}

json coreIdentityJson(const std::optional<CoreIdentity>& identity) {
  return identity ? coreIdentityJson(*identity) : json(nullptr);
}

Result<CoreIdentity> coreIdentityFromJson(const json& value, const RepeatedMemberCheck& repeated) {
  if (value.is_array()) {
    if (value.size() != kFieldNames.size()) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected an array of 3 elements for CoreIdentity");
    }
    return fromFields(value[0], value[1], value[2]);
  }
  if (!value.is_object()) {
    return fail("invalid type: expected a CoreIdentity object or array, found " + describe(value));
  }
  std::array<const json*, 3> fields{};
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    const std::string name(kFieldNames[i]);
    if (repeated && repeated(value, name)) return fail("duplicate field `" + name + "`");
    const auto it = value.find(name);
    if (it == value.end()) return fail("missing field `" + name + "`");
    fields[i] = &*it;
  }
  return fromFields(*fields[0], *fields[1], *fields[2]);
}

Result<std::optional<CoreIdentity>> optionalCoreIdentityFromJson(
    const json& value, const RepeatedMemberCheck& repeated) {
  if (value.is_null()) return std::optional<CoreIdentity>{};
  auto identity = coreIdentityFromJson(value, repeated);
  if (!identity) return identity.error();
  return std::optional<CoreIdentity>(std::move(identity).value());
}

}  // namespace tavrune::owner
