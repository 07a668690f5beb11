/*
 * Checks how a core's identity (pid, start time, canonical path) is written to and read from JSON,
 * and when two paths count as the same. Reading accepts an object or an array of three and answers
 * a bad value with an exact error text; a caller can also pass in a check for repeated keys. The
 * path rule strips a prefix and compares in lower case, so the Unicode lowercasing it needs is
 * tested here too.
 */
#include "service/owner/core_identity.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/text_case.h"

namespace tavrune::owner {
namespace {

using nlohmann::json;

// Both numbers are the largest their types hold, so a detour through a signed or floating type
// would show up in the text.
TEST(CoreIdentityTest, WritesKeysInByteOrderWithIntegersAndEscapedPath) {
  const CoreIdentity identity{4294967295U, 18446744073709551615ULL,
                              "\\\\?\\C:\\Program Files\\c.exe"};
  EXPECT_EQ(coreIdentityJson(identity).dump(),
            R"({"canonicalPath":"\\\\?\\C:\\Program Files\\c.exe",)"
            R"("pid":4294967295,"startTime":18446744073709551615})");
  // An absent identity is written as null, not left out or written as an empty object.
  EXPECT_EQ(coreIdentityJson(std::optional<CoreIdentity>{}).dump(), "null");
  EXPECT_EQ(coreIdentityJson(std::optional<CoreIdentity>{CoreIdentity{1, 2, "p"}}).dump(),
            R"({"canonicalPath":"p","pid":1,"startTime":2})");
}

// Goes through text, not just through the JSON value, so escaping of backslashes and non-ASCII
// characters is covered as well.
TEST(CoreIdentityTest, WrittenFormReadsBackAsTheSameIdentity) {
  const CoreIdentity identity{77, 133852863090420000ULL, "\\\\?\\C:\\c\xC3\xA9.exe"};
  const auto back = coreIdentityFromJson(json::parse(coreIdentityJson(identity).dump()));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back.value(), identity);
}

// The type held in expected decides the check: an identity means the read must succeed, a string
// is the full error text.
struct ReadCase {
  std::string name;
  std::string text;
  std::variant<CoreIdentity, std::string> expected;
};

TEST(CoreIdentityTest, ReadsObjectsInAnyOrderAndArraysOfThree) {
  const CoreIdentity id{1, 2, "p"};
  const std::string u32 = "expected an unsigned 32-bit integer, found ";
  const std::string u64 = "expected an unsigned 64-bit integer, found ";
  // Array items are taken by position as pid, startTime, canonicalPath, and the first bad one is
  // reported, so ["p",1,2] fails at pid. Keys match by exact case: "Pid" is an unknown key and is
  // ignored, while "starttime" leaves startTime missing. 1.0 is refused although it is whole,
  // because JSON parsing makes it a floating number. 18446744073709551616 is one more than 64 bits
  // hold, so the parser keeps it as a floating number and the error shows 1.8446744073709552e+19.
  const std::vector<ReadCase> cases = {
      {"object", R"({"pid":1,"startTime":2,"canonicalPath":"p"})", id},
      {"object in another order", R"({"canonicalPath":"p","startTime":2,"pid":1})", id},
      {"unknown keys ignored", R"({"canonicalPath":"p","x":[],"startTime":2,"pid":1,"Pid":9})", id},
      {"array of three", R"([1,2,"p"])", id},
      {"largest values",
       R"({"pid":4294967295,"startTime":18446744073709551615,"canonicalPath":""})",
       CoreIdentity{4294967295U, 18446744073709551615ULL, ""}},
      {"missing pid", R"({"startTime":2,"canonicalPath":"p"})", std::string("missing field `pid`")},
      {"missing startTime", R"({"pid":1,"canonicalPath":"p"})",
       std::string("missing field `startTime`")},
      {"key differs in case", R"({"pid":1,"starttime":2,"canonicalPath":"p"})",
       std::string("missing field `startTime`")},
      {"array of two", R"([1,2])",
       std::string("invalid length 2, expected an array of 3 elements for CoreIdentity")},
      {"array of four", R"([1,2,"p",3])",
       std::string("invalid length 4, expected an array of 3 elements for CoreIdentity")},
      {"array in another order", R"(["p",1,2])",
       std::string("invalid type for field `pid`: " + u32 + "a string")},
      {"pid too large", R"([4294967296,2,"p"])",
       std::string("invalid value for field `pid`: " + u32 + "4294967296")},
      {"pid negative", R"([-1,2,"p"])",
       std::string("invalid value for field `pid`: " + u32 + "-1")},
      {"pid fractional", R"([1.0,2,"p"])",
       std::string("invalid value for field `pid`: " + u32 + "1.0")},
      {"startTime too large", R"([1,18446744073709551616,"p"])",
       std::string("invalid value for field `startTime`: " + u64 + "1.8446744073709552e+19")},
      {"startTime negative", R"({"pid":1,"startTime":-5,"canonicalPath":"p"})",
       std::string("invalid value for field `startTime`: " + u64 + "-5")},
      {"startTime as text", R"({"pid":1,"startTime":"2","canonicalPath":"p"})",
       std::string("invalid type for field `startTime`: " + u64 + "a string")},
      {"path as number", R"([1,2,3])",
       std::string("invalid type for field `canonicalPath`: expected a string, found 3")},
      {"path null", R"([1,2,null])",
       std::string("invalid type for field `canonicalPath`: expected a string, found null")},
      {"neither object nor array", R"(12)",
       std::string("invalid type: expected a CoreIdentity object or array, found 12")},
      {"null where an identity is required", "null",
       std::string("invalid type: expected a CoreIdentity object or array, found null")},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since they all run inside one test.
    SCOPED_TRACE(c.name + ": " + c.text);
    const auto result = coreIdentityFromJson(json::parse(c.text));
    if (const auto* identity = std::get_if<CoreIdentity>(&c.expected)) {
      ASSERT_TRUE(result.ok()) << result.error().text;
      EXPECT_EQ(result.value(), *identity);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text, std::get<std::string>(c.expected));
    }
  }
}

// A parsed JSON object holds one value per key, so a repeat in the source text can no longer be
// seen in it. The reader therefore asks a callback that can know.
TEST(CoreIdentityTest, AsksTheParserAboutRepeatedKnownKeysOnly) {
  const json value = json::parse(R"({"pid":1,"startTime":2,"canonicalPath":"p","x":0})");
  std::set<std::string> asked;
  const auto repeatedStartTime = [&](const json& object, std::string_view name) {
    // The callback must get the very object that was passed in, not a copy, so that it can
    // recognise it by address.
    EXPECT_EQ(&object, &value);
    asked.emplace(name);
    return name == "startTime";
  };
  const auto refused = coreIdentityFromJson(value, repeatedStartTime);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "duplicate field `startTime`");

  // Starts the record afresh; names left from the first read would hide a key that is not asked
  // about.
  asked.clear();
  const auto repeatedUnknown = [&](const json&, std::string_view name) {
    asked.emplace(name);
    return name == "x";
  };
  EXPECT_TRUE(coreIdentityFromJson(value, repeatedUnknown).ok());
  // "x" is in the object but is not asked about, so a repeated unknown key cannot make the read
  // fail.
  EXPECT_EQ(asked, (std::set<std::string>{"pid", "startTime", "canonicalPath"}));
}

// Null is the one value that means absent. Anything else is read like a required identity, so an
// empty array is an error.
TEST(CoreIdentityTest, OptionalFormReadsNullAsAbsent) {
  const auto absent = optionalCoreIdentityFromJson(json(nullptr));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has_value());

  const auto present = optionalCoreIdentityFromJson(json::parse(R"([3,4,"q"])"));
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(present.value(), (CoreIdentity{3, 4, "q"}));

  const auto bad = optionalCoreIdentityFromJson(json::parse("[]"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "invalid length 0, expected an array of 3 elements for CoreIdentity");
}

// --- The path rule ---

struct PathCase {
  // Each pair is tried in both orders, so which path is a and which is b carries no meaning.
  const char* a;
  const char* b;
  bool match;
};

TEST(PathsMatchTest, StripsPrefixesAndFoldsCaseOnly) {
  // The literals with Ü and ü are split because a hex escape takes in each hex digit that follows;
  // "\x9CBER" would swallow the B and the E.
  const std::vector<PathCase> cases = {
      {R"(\\?\C:\Program Files\Tavrune\core.exe)", R"(c:\program files\tavrune\CORE.EXE)", true},
      {R"(\\?\\\?\C:\core.exe)", R"(C:\core.exe)", true},
      {R"(\\?\\\?\C:\core.exe)", R"(\\?\C:\core.exe)", true},
      {R"(\\?C:\core.exe)", R"(C:\core.exe)", false},
      {R"(C:/core.exe)", R"(C:\core.exe)", false},
      {R"(C:\PROGRA~1\core.exe)", R"(C:\Program Files\core.exe)", false},
      {R"(C:\core.exe.)", R"(C:\core.exe)", false},
      {R"(\\?\UNC\server\share\core.exe)", R"(\\server\share\core.exe)", false},
      {R"(\\?\UNC\Server\Share\core.exe)", R"(\\?\unc\server\share\CORE.exe)", true},
      {"C:\\\xC3\x9C"
       "BER\\core.exe",
       "c:\\\xC3\xBC"
       "ber\\core.exe",
       true},  // Ü / ü
      {"C:\\\xD0\x9F\xD0\xA3\xD0\xA2\xD0\xAC", "c:\\\xD0\xBF\xD1\x83\xD1\x82\xD1\x8C", true},
      {"C:\\\xF0\x90\x90\x80", "C:\\\xF0\x90\x90\xA8", true},  // Deseret, outside the BMP
      {"C:\\\xC3\x9C", "C:\\U", false},
      {"", "", true},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(pathsMatch(c.a, c.b), c.match) << c.a << " vs " << c.b;
    EXPECT_EQ(pathsMatch(c.b, c.a), c.match) << c.b << " vs " << c.a;
  }
}

// A lowercase form can differ in byte length from its source and can depend on the neighbouring
// letters, so mapping byte by byte or letter by letter is not enough.
TEST(LowercaseUnicodeTest, AppliesTheFullMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Capital sigma becomes the final form when a letter stands before it and none after it. In
  // ΑΣ.exe the full stop is skipped and the e counts as following, so the ordinary form is used;
  // in "ΑΣ 1" no letter follows. A lone sigma has no letter before it and is ordinary too.
  const std::vector<Case> cases = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},  // ÀÉ
      {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + combining dot above
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},          // ΣΑ: sigma not at a word end
      {"\xCE\xA3", "\xCF\x83"},                          // a lone sigma
      {"\xCE\x91\xCE\xA3.exe", "\xCE\xB1\xCF\x83.exe"},  // ΑΣ.exe: "." is skipped, "e" follows
      {"\xCE\x91\xCE\xA3 1", "\xCE\xB1\xCF\x82 1"},      // ΑΣ 1: ends the word
      {"\xE1\xBA\x9E", "\xC3\x9F"},                      // ẞ -> ß
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // bytes that are not UTF-8 stay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::lowercaseUnicode(c.in), c.out) << c.in;
  }
}
}  // namespace
}  // namespace tavrune::owner
