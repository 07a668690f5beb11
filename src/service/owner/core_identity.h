#pragma once
// `CoreIdentity`: a core process named by process id, creation time and executable path.
//
// Process ids are reused, so a core is only ever named by all three together. The creation time
// is the 64-bit FILETIME value GetProcessTimes reports (100-ns units since 1601-01-01 UTC); it is
// only ever compared for equality, never read as a clock time.
//
// The path rule (`pathsMatch`): whether two executable paths name the same file. Each text loses
// every leading repetition of the four characters `\\?\`, is mapped with the full Unicode
// lower-case mapping, and the two results are compared byte for byte. Nothing else is normalised
// (slashes, 8.3 names, trailing dots and the `\\?\UNC\` form stand as they are).
//
// JSON form as written: {"canonicalPath":"...","pid":N,"startTime":N} (keys in byte order, the
// numbers as JSON integers); an absent identity is written as null.
//
// JSON form as read from request bodies: an object with the members "pid" (0..4294967295),
// "startTime" (0..18446744073709551615) and "canonicalPath" (string) in any order, other members
// ignored; or an array of exactly three elements in the order pid, startTime, canonicalPath. A
// missing or repeated member, a value of the wrong type, a negative, fractional or out-of-range
// number or an array of another length is an error whose text names the problem.
//
// Thread safety: plain values and pure functions.
//
// Misuse: naming a core by its pid alone, or reading startTime as a clock time.
//
// Example:
//
//   pathsMatch(R"(\\?\C:\Core\Core.EXE)", R"(c:\core\core.exe)")  // true
//   pathsMatch(R"(C:/core/core.exe)", R"(c:\core\core.exe)")        // false: slashes stand

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace tavrune::owner {

struct CoreIdentity {
  std::uint32_t pid = 0;
  std::uint64_t startTime = 0;
  std::string canonicalPath;

  friend bool operator==(const CoreIdentity&, const CoreIdentity&) = default;
};

inline constexpr std::string_view kExtendedPathPrefix = "\\\\?\\";

// The text that `pathsMatch` compares: prefixes stripped, then lower-cased.
[[nodiscard]] std::string normalisedExecutablePath(std::string_view path);
[[nodiscard]] bool pathsMatch(std::string_view a, std::string_view b);

// The written JSON form of `identity`.
[[nodiscard]] nlohmann::json coreIdentityJson(const CoreIdentity& identity);
// The written JSON form of an identity that may be absent (null when absent).
[[nodiscard]] nlohmann::json coreIdentityJson(const std::optional<CoreIdentity>& identity);

// Tells whether member `name` of the JSON object `object` appeared more than once in the text
// the object was parsed from. A parsed document keeps only one of the repeated members, so the
// parser that built the document is the one that can answer.
using RepeatedMemberCheck =
    std::function<bool(const nlohmann::json& object, std::string_view name)>;

// Reads the JSON form of an identity (object or three-element array). `repeated` may be empty,
// meaning no member was given twice.
[[nodiscard]] Result<CoreIdentity> coreIdentityFromJson(const nlohmann::json& value,
                                                        const RepeatedMemberCheck& repeated = {});

// As `coreIdentityFromJson`, but null reads as an absent identity.
[[nodiscard]] Result<std::optional<CoreIdentity>> optionalCoreIdentityFromJson(
    const nlohmann::json& value, const RepeatedMemberCheck& repeated = {});

}  // namespace tavrune::owner
