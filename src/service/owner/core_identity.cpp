#include "service/owner/core_identity.h"

#include "service/owner/json_values.h"

#include <array>
#include <limits>

#include "platform/text_case.h"

namespace tavrune::owner {
namespace {

using nlohmann::json;

// A name's index here must match the parameter order of fromFields: the object reader fills
// fields[i] from name i, so reordering this list would send values to the wrong checks.
constexpr std::array<std::string_view, 3> kFieldNames = {"pid", "startTime", "canonicalPath"};

Result<CoreIdentity> fromFields(const json& pid, const json& startTime, const json& path) {
  // The 32-bit limit keeps the narrowing cast below lossless: 4294967296 is refused instead of
  // turning into pid 0.
  TAVRUNE_ASSIGN_OR_RETURN(const std::uint64_t pidValue,
                           readUnsignedField(pid, std::numeric_limits<std::uint32_t>::max(),
                                             kExpectedU32, kFieldNames[0]));
  TAVRUNE_ASSIGN_OR_RETURN(const std::uint64_t startValue,
                           readUnsignedField(startTime, std::numeric_limits<std::uint64_t>::max(),
                                             kExpectedU64, kFieldNames[1]));
  TAVRUNE_ASSIGN_OR_RETURN(std::string pathValue, readTextField(path, kFieldNames[2]));
  return CoreIdentity{static_cast<std::uint32_t>(pidValue), startValue, std::move(pathValue)};
}

}  // namespace

std::string normalisedExecutablePath(std::string_view path) {
  // A loop, because the prefix can be stacked: \\?\\\?\C:\Core.EXE loses both copies and ends as
  // c:\core.exe.
  while (path.starts_with(kExtendedPathPrefix))
    path.remove_prefix(kExtendedPathPrefix.size());
  return platform::lowercaseUnicode(path);
}

bool pathsMatch(std::string_view a, std::string_view b) {
  return normalisedExecutablePath(a) == normalisedExecutablePath(b);
}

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
      return plainError("invalid length " + std::to_string(value.size()) +
                        ", expected an array of 3 elements for CoreIdentity");
    }
    return fromFields(value[0], value[1], value[2]);
  }
  if (!value.is_object()) {
    return plainError("invalid type: expected a CoreIdentity object or array, found " +
                      describeJsonValue(value));
  }
  std::array<const json*, 3> fields{};
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    const std::string name(kFieldNames[i]);
    if (repeated && repeated(value, name)) return plainError("duplicate field `" + name + "`");
    const auto it = value.find(name);
    if (it == value.end()) return plainError("missing field `" + name + "`");
    fields[i] = &*it;
  }
  return fromFields(*fields[0], *fields[1], *fields[2]);
}

Result<std::optional<CoreIdentity>> optionalCoreIdentityFromJson(
    const json& value, const RepeatedMemberCheck& repeated) {
  // Null is handled here because coreIdentityFromJson would reject it as a wrong type.
  if (value.is_null()) return std::optional<CoreIdentity>{};
  TAVRUNE_ASSIGN_OR_RETURN(CoreIdentity identity, coreIdentityFromJson(value, repeated));
  return std::optional<CoreIdentity>(std::move(identity));
}

}  // namespace tavrune::owner
