/*
 * Checks the decoding of JSON request bodies into parameter structs, and the JsonBody parser below
 * it. The decoders take the raw text and return a Result holding either the struct or an error
 * whose exact wording is compared, so a change of wording in a decoder must be matched here. Table
 * cases run through expectDecodes, while the helper functions build the expected structs and the
 * matching JSON from the same values, which have to be changed together. The JsonBody tests then
 * cover what a plain JSON document does not tell: which members were repeated, and where nesting
 * becomes too deep.
 */
#include "service/hub/request_body.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrune::hub {
namespace {

using owner::CoreIdentity;

// A case either decodes to `Params` or fails with exactly the detail text given.
template <typename Params>
struct DecodeCase {
  std::string name;
  std::string body;
  // The alternative held decides which outcome is expected. Params must not be std::string itself,
  // because the lookup is by type.
  std::variant<Params, std::string> expected;
};

// Runs each case through the decoder and compares the whole struct or the whole error text. An
// ASSERT returns from this helper at the first wrong outcome, so the cases after it are not run,
// whereas an EXPECT mismatch lets the loop go on.
template <typename Params, typename Decoder>
void expectDecodes(const std::vector<DecodeCase<Params>>& cases, Decoder decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.body);
    const Result<Params> result = decode(c.body);
    // Null when the case holds a text, which selects the failure branch.
    if (const auto* params = std::get_if<Params>(&c.expected)) {
      ASSERT_TRUE(result.ok()) << result.error().text;
      EXPECT_EQ(result.value(), *params);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text, std::get<std::string>(c.expected));
    }
  }
}

// Unknown members are skipped, even when repeated, but a known one given twice is an error. Since
// names are case-sensitive, Path counts as unknown and path is then reported missing. For an empty
// object the first missing field is named. The array form goes by position and needs exactly two
// elements. Parse errors count columns from 1: the object {"path":"p","arg":"a"} takes columns 1
// to 22, so a second value directly after it is reported at 23, and an x after one blank at 24.
TEST(StartParamsTest, DecodesObjectAndArrayFormsAndNamesEachProblem) {
  const StartParams pa{"p", "a"};
  const std::vector<DecodeCase<StartParams>> cases = {
      {"object", R"({"path":"C:\\core.exe","arg":"run"})", StartParams{"C:\\core.exe", "run"}},
      {"members in any order, whitespace around", " \r\n\t{ \"arg\" : \"a\" , \"path\":\"p\" }\n ",
       pa},
      {"unknown members ignored, names case-sensitive",
       R"({"path":"p","arg":"a","extra":{"x":[1,2]},"Path":"other"})", pa},
      {"unknown member given twice is still ignored", R"({"path":"p","x":1,"x":2,"arg":"a"})", pa},
      {"repeat inside an unknown member is ignored", R"({"path":"p","arg":"a","x":{"k":1,"k":2}})",
       pa},
      {"non-ASCII text", "{\"path\":\"C:\\\\\xC3\xA9t\xC3\xA9\",\"arg\":\"\\u00e9\"}",
       StartParams{"C:\\\xC3\xA9t\xC3\xA9", "\xC3\xA9"}},
      {"array form", R"(["p","a"])", pa},
      {"missing member", R"({"path":"p"})", std::string("missing field `arg`")},
      {"member name differs in case", R"({"Path":"p","arg":"a"})",
       std::string("missing field `path`")},
      {"empty object", "{}", std::string("missing field `path`")},
      {"known member given twice", R"({"path":"p","arg":"a","arg":"a"})",
       std::string("duplicate field `arg`")},
      {"number instead of text", R"({"path":"p","arg":5})",
       std::string("invalid type for field `arg`: expected a string, found 5")},
      {"null instead of text", R"({"path":null,"arg":"a"})",
       std::string("invalid type for field `path`: expected a string, found null")},
      {"array too short", R"(["p"])",
       std::string("invalid length 1, expected an array of 2 elements for StartParams")},
      {"array too long", R"(["p","a","x"])",
       std::string("invalid length 3, expected an array of 2 elements for StartParams")},
      {"array element of wrong type", R"(["p",true])",
       std::string("invalid type for field `arg`: expected a string, found a boolean")},
      {"not a record", R"("p")",
       std::string("invalid type: expected StartParams as an object or an array, found a string")},
      {"empty body", "",
       std::string("parse error at line 1, column 1: syntax error while parsing value - unexpected "
                   "end of input; expected '[', '{', or a literal")},
      {"text after the value", R"({"path":"p","arg":"a"} x)",
       std::string("parse error at line 1, column 24: syntax error while parsing value - invalid "
                   "literal; last read: '\"a\"} x'; expected end of input")},
      {"second value after the value", R"({"path":"p","arg":"a"}{})",
       std::string("parse error at line 1, column 23: syntax error while parsing value - "
                   "unexpected '{'; expected end of input")},
      {"not JSON", "path=p&arg=a",
       std::string("parse error at line 1, column 1: syntax error while parsing value - invalid "
                   "literal; last read: 'p'")},
      {"comment", "{\"path\":\"p\",\"arg\":\"a\"} // c",
       std::string("parse error at line 1, column 24: syntax error while parsing value - invalid "
                   "literal; last read: '\"a\"} /'; expected end of input")},
      {"position on a later line", "{\n\"path\":\"p\",\n\"arg\": }",
       std::string("parse error at line 3, column 8: syntax error while parsing value - "
                   "unexpected '}'; expected '[', '{', or a literal")},
  };
  expectDecodes(cases, decodeStartParams);
}

// The byte FF cannot occur in UTF-8. The opening brace, the quoted name, the colon and the quote
// fill columns 1 to 9, so the error is at column 10.
TEST(StartParamsTest, TextThatIsNotUtf8IsRefused) {
  const auto result = decodeStartParams("{\"path\":\"\xFF\",\"arg\":\"a\"}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text,
            "parse error at line 1, column 10: syntax error while parsing value - invalid string: "
            "ill-formed UTF-8 byte; last read: '\"\xFF'");
}

// The expected struct for the JSON fragments below. Generation 3 and epoch 8 differ, so a decoder
// that swapped the two would be noticed.
OwnerStartParams ownerStart(std::optional<CoreIdentity> staleCore = std::nullopt) {
  return OwnerStartParams{"C:\\core.exe",      "run", "s1", {4242, 133852863090420000ULL}, 3, 8,
                          std::move(staleCore)};
}

// The members of `ownerStart()` before staleCore, as object members and as array elements.
constexpr const char* kOwnerStartMembers =
    R"("path":"C:\\core.exe","arg":"run","sessionId":"s1","ownerPid":4242,)"
    R"("ownerStartTime":133852863090420000,"ownerGeneration":3,"expectedHelperBootEpoch":8)";
// Position gives the meaning here, so the order must match the decoder's. These are the seven
// required elements; an optional staleCore becomes the eighth, hence the 7 to 8 in the length
// errors.
constexpr const char* kOwnerStartElements =
    R"("C:\\core.exe","run","s1",4242,133852863090420000,3,8)";

// A non-empty extra must start with its own comma, because nothing is put between the fixed
// members and it.
std::string objectWith(const std::string& extra) {
  return std::string("{") + kOwnerStartMembers + extra + "}";
}
// Same comma rule as for the object form.
std::string arrayWith(const std::string& extra) {
  return std::string("[") + kOwnerStartElements + extra + "]";
}

// Left out and null both give an empty staleCore, in either outer form, and the inner value may be
// an object or an array whichever form surrounds it. Giving the member twice is still a duplicate
// even when both are null.
TEST(OwnerStartParamsTest, DecodesStaleCoreAsNullObjectOrArray) {
  // The start time is odd on purpose of precision: a double near this size moves in steps of 16,
  // so a detour through one would turn 133852863090420001 into 133852863090420000 and fail the
  // comparison.
  const CoreIdentity stale{77, 133852863090420001ULL, "\\\\?\\C:\\old core.exe"};
  // The members are out of order and include an unknown x, both of which the nested decoder must
  // tolerate as the outer one does.
  const std::string staleObject =
      R"({"startTime":133852863090420001,"canonicalPath":"\\\\?\\C:\\old core.exe","x":0,"pid":77})";
  const std::string staleArray = R"([77,133852863090420001,"\\\\?\\C:\\old core.exe"])";
  // An error inside staleCore keeps its own wording and gets the outer field's name in front, so
  // the message tells both where and what.
  const std::string prefix = "invalid value for field `staleCore`: ";
  const std::vector<DecodeCase<OwnerStartParams>> cases = {
      {"staleCore left out", objectWith(""), ownerStart()},
      {"staleCore null", objectWith(R"(,"staleCore":null)"), ownerStart()},
      {"staleCore object", objectWith(R"(,"staleCore":)" + staleObject), ownerStart(stale)},
      {"staleCore array", objectWith(R"(,"staleCore":)" + staleArray), ownerStart(stale)},
      {"array form without staleCore", arrayWith(""), ownerStart()},
      {"array form with null staleCore", arrayWith(",null"), ownerStart()},
      {"array form with staleCore object", arrayWith("," + staleObject), ownerStart(stale)},
      {"array form with staleCore array", arrayWith("," + staleArray), ownerStart(stale)},
      {"array form too short", R"(["C:\\core.exe","run","s1",4242,1,3])",
       std::string("invalid length 6, expected an array of 7 to 8 elements for OwnerStartParams")},
      {"array form too long", arrayWith(",null,1"),
       std::string("invalid length 9, expected an array of 7 to 8 elements for OwnerStartParams")},
      {"required member missing",
       R"({"path":"p","arg":"a","sessionId":"s","ownerPid":1,"ownerStartTime":2,"ownerGeneration":3})",
       std::string("missing field `expectedHelperBootEpoch`")},
      {"staleCore given twice", objectWith(R"(,"staleCore":null,"staleCore":null)"),
       std::string("duplicate field `staleCore`")},
      {"staleCore array of two", objectWith(R"(,"staleCore":[77,1])"),
       prefix + "invalid length 2, expected an array of 3 elements for CoreIdentity"},
      {"staleCore array of four", objectWith(R"(,"staleCore":[77,1,"p",0])"),
       prefix + "invalid length 4, expected an array of 3 elements for CoreIdentity"},
      {"staleCore member missing", objectWith(R"(,"staleCore":{"pid":77,"startTime":1})"),
       prefix + "missing field `canonicalPath`"},
      {"staleCore member given twice",
       objectWith(R"(,"staleCore":{"pid":77,"startTime":1,"pid":77,"canonicalPath":"p"})"),
       prefix + "duplicate field `pid`"},
      {"staleCore member given twice in array form",
       arrayWith(R"(,{"pid":77,"startTime":1,"canonicalPath":"p","canonicalPath":"p"})"),
       prefix + "duplicate field `canonicalPath`"},
      {"staleCore pid negative", objectWith(R"(,"staleCore":[-1,1,"p"])"),
       prefix + "invalid value for field `pid`: expected an unsigned 32-bit integer, found -1"},
      {"staleCore of wrong type", objectWith(R"(,"staleCore":"p")"),
       prefix + "invalid type: expected a CoreIdentity object or array, found a string"},
      {"staleCore false", objectWith(R"(,"staleCore":false)"),
       prefix + "invalid type: expected a CoreIdentity object or array, found a boolean"},
  };
  expectDecodes(cases, decodeOwnerStartParams);
}

// The expected struct for the stop bodies, with the owner's pid and start time grouped in one
// member although the JSON carries them flat.
OwnerStopParams ownerStop(std::optional<CoreIdentity> core = std::nullopt) {
  return OwnerStopParams{"s1", {4242, 133852863090420000ULL}, 3, 8, std::move(core)};
}

// Five elements are required and core is an optional sixth, so lengths 4 and 7 are refused. A bad
// core is reported with the outer field's name first, then the inner length error.
TEST(OwnerStopParamsTest, DecodesObjectAndArrayFormsWithOptionalCore) {
  const CoreIdentity core{9, 10, "p"};
  const std::string members =
      R"("sessionId":"s1","ownerPid":4242,"ownerStartTime":133852863090420000,)"
      R"("ownerGeneration":3,"expectedHelperBootEpoch":8)";
  const std::string elements = R"("s1",4242,133852863090420000,3,8)";
  const std::vector<DecodeCase<OwnerStopParams>> cases = {
      {"object without core", "{" + members + "}", ownerStop()},
      {"object with null core", "{" + members + R"(,"core":null})", ownerStop()},
      {"object with core",
       "{" + members + R"(,"core":{"pid":9,"startTime":10,"canonicalPath":"p"}})", ownerStop(core)},
      {"array without core", "[" + elements + "]", ownerStop()},
      {"array with core array", "[" + elements + R"(,[9,10,"p"]])", ownerStop(core)},
      {"array too short", R"(["s1",4242,1,3])",
       std::string("invalid length 4, expected an array of 5 to 6 elements for OwnerStopParams")},
      {"array too long", "[" + elements + ",null,null]",
       std::string("invalid length 7, expected an array of 5 to 6 elements for OwnerStopParams")},
      {"core array of two", "[" + elements + ",[9,10]]",
       std::string("invalid value for field `core`: invalid length 2, expected an array of 3 "
                   "elements for CoreIdentity")},
      {"sessionId missing",
       R"({"ownerPid":1,"ownerStartTime":2,"ownerGeneration":3,"expectedHelperBootEpoch":4})",
       std::string("missing field `sessionId`")},
  };
  expectDecodes(cases, decodeOwnerStopParams);
}

// One numeric member of an owner-stop body set to a literal JSON number text.
struct NumberCase {
  std::string field;
  // Goes into the body without added quotes, so a row can also supply a string, null or an array
  // by writing it as JSON.
  std::string literal;
  std::optional<std::uint64_t> value;  // nullopt: refused with `error`
  // Left empty for accepted values, where it is not read.
  std::string error;
};

// Gives the chosen field the literal and the other numeric fields 1. With ownerPid and -1 the body
// starts {"sessionId":"s","ownerPid":-1,"ownerStartTime":1. The name must be one in the list:
// otherwise the literal is dropped and the body is simply valid.
std::string ownerStopBodyWith(const std::string& field, const std::string& literal) {
  std::string body = "{\"sessionId\":\"s\"";
  for (const char* name :
       {"ownerPid", "ownerStartTime", "ownerGeneration", "expectedHelperBootEpoch"}) {
    body += std::string(",\"") + name + "\":" + (field == name ? literal : "1");
  }
  return body + "}";
}

// Reads back the field that a case has set, widening the pid to 64 bits so that one type serves
// all rows. A name not matched above falls through to the boot epoch.
std::uint64_t fieldOf(const OwnerStopParams& p, const std::string& field) {
  if (field == "ownerPid") return p.owner.pid;
  if (field == "ownerStartTime") return p.owner.startTime;
  if (field == "ownerGeneration") return p.ownerGeneration;
  return p.expectedHelperBootEpoch;
}

// The edges are tested from both sides: 4294967295 fits ownerPid and 4294967296 does not, yet the
// latter fits the 64-bit ownerStartTime. A number of the wrong form or range is an invalid value,
// while a string, null or array is an invalid type. The message prints the parsed number and not
// the source text, so 1e2 is reported as 100.0, and 18446744073709551616, one past the 64-bit
// range, as 1.8446744073709552e+19. A negative zero counts as 0.
TEST(OwnerStopParamsTest, NumbersMustBeIntegersInTheirExactRange) {
  const std::string u32 = "expected an unsigned 32-bit integer, found ";
  const std::string u64 = "expected an unsigned 64-bit integer, found ";
  const std::vector<NumberCase> cases = {
      {"ownerPid", "0", 0, ""},
      {"ownerPid", "4294967295", 4294967295ULL, ""},
      {"ownerPid", "-0", 0, ""},
      {"ownerPid", "4294967296", std::nullopt,
       "invalid value for field `ownerPid`: " + u32 + "4294967296"},
      {"ownerPid", "-1", std::nullopt, "invalid value for field `ownerPid`: " + u32 + "-1"},
      {"ownerPid", "1.0", std::nullopt, "invalid value for field `ownerPid`: " + u32 + "1.0"},
      {"ownerPid", "1e2", std::nullopt, "invalid value for field `ownerPid`: " + u32 + "100.0"},
      {"ownerPid", "\"1\"", std::nullopt, "invalid type for field `ownerPid`: " + u32 + "a string"},
      {"ownerPid", "null", std::nullopt, "invalid type for field `ownerPid`: " + u32 + "null"},
      {"ownerStartTime", "18446744073709551615", 18446744073709551615ULL, ""},
      {"ownerStartTime", "4294967296", 4294967296ULL, ""},
      {"ownerStartTime", "18446744073709551616", std::nullopt,
       "invalid value for field `ownerStartTime`: " + u64 + "1.8446744073709552e+19"},
      {"ownerStartTime", "-1", std::nullopt,
       "invalid value for field `ownerStartTime`: " + u64 + "-1"},
      {"ownerGeneration", "0", 0, ""},
      {"ownerGeneration", "2.5", std::nullopt,
       "invalid value for field `ownerGeneration`: " + u64 + "2.5"},
      {"ownerGeneration", "-9223372036854775808", std::nullopt,
       "invalid value for field `ownerGeneration`: " + u64 + "-9223372036854775808"},
      {"expectedHelperBootEpoch", "9223372036854775804", 9223372036854775804ULL, ""},
      {"expectedHelperBootEpoch", "[1]", std::nullopt,
       "invalid type for field `expectedHelperBootEpoch`: " + u64 + "an array"},
  };
  for (const auto& c : cases) {
    const std::string body = ownerStopBodyWith(c.field, c.literal);
    SCOPED_TRACE(body);
    const auto result = decodeOwnerStopParams(body);
    if (c.value) {
      // Stops at a wrong refusal and shows its text, since there would be no value to read below.
      ASSERT_TRUE(result.ok()) << result.error().text;
      EXPECT_EQ(fieldOf(result.value(), c.field), *c.value);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text, c.error);
    }
  }
}

// ---- The JSON body ---------------------------------------------------------------------------

TEST(JsonBodyTest, RemembersRepeatedMembersPerObjectAcrossArraysAndMoves) {
  // Many array elements make the array's storage grow (and move its objects) while parsing.
  std::string text = R"({"outer":1,"list":[{"a":1,"a":2},{"b":1})";
  // With the two objects before and the one after, the list ends up with 67 elements.
  for (int i = 0; i < 64; ++i)
    text += R"(,{"n":)" + std::to_string(i) + "}";
  // Both c and outer are repeated only after nested values have closed, so the parser must return
  // to the names already seen in the enclosing object.
  text += R"(,{"c":1,"d":{"e":0,"e":1},"c":3}],"outer":2})";

  auto parsed = JsonBody::parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const JsonBody body = std::move(parsed).value();  // the record must survive the move
  // These references point into the document owned by body, so they are taken after the move and
  // must not outlive it.
  const auto& root = body.value();
  const auto& list = root.at("list");
  const auto& last = list.back();

  EXPECT_TRUE(body.repeated(root, "outer"));
  EXPECT_FALSE(body.repeated(root, "list"));
  EXPECT_TRUE(body.repeated(list[0], "a"));
  EXPECT_FALSE(body.repeated(list[1], "b"));
  // The name a is repeated in the neighbouring element, which must not leak into this one.
  EXPECT_FALSE(body.repeated(list[1], "a"));
  EXPECT_TRUE(body.repeated(last, "c"));
  EXPECT_FALSE(body.repeated(last, "d"));
  EXPECT_TRUE(body.repeated(last.at("d"), "e"));
  EXPECT_FALSE(body.repeated(list, "a"));  // not an object
  EXPECT_EQ(last.at("c"), 3);              // the document keeps the last of the repeats
}

// Blanks, tabs and line ends may surround the value, but a further token is an error. In the
// refused text the braces are columns 1 and 2 and the blank is 3, so the comma is reported at 4.
TEST(JsonBodyTest, AcceptsWhitespaceAroundOneValueAndRefusesAnythingElse) {
  EXPECT_TRUE(JsonBody::parse(" \t\r\n{} \t\r\n").ok());
  EXPECT_TRUE(JsonBody::parse("[]").ok());
  const auto trailing = JsonBody::parse("{} ,");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().text,
            "parse error at line 1, column 4: syntax error while parsing value - unexpected ','; "
            "expected end of input");
}

// Nesting up to the bound is read (and repeats are tracked at every level); one level more is
// refused, however it is made up and whatever follows, before the rest of the text is read.
TEST(JsonBodyTest, NestingIsReadUpToTheBoundAndRefusedBeyondIt) {
  // Builds objects nested exactly depth levels deep, where each level but the innermost gives a
  // twice. Depth 3 yields {"a":1,"a":{"a":1,"a":{}}}. The depth must be at least 1, as depth - 1
  // is unsigned and would wrap at 0.
  const auto nestedObjects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 1; i < depth; ++i)
      text += R"({"a":1,"a":)";
    return text + "{}" + std::string(depth - 1, '}');
  };
  const auto atBound = JsonBody::parse(nestedObjects(kMaxJsonDepth));
  ASSERT_TRUE(atBound.ok()) << atBound.error().text;
  // A pointer, because the walk has to move on to the next level and a reference cannot be
  // rebound.
  const nlohmann::json* level = &atBound.value().value();
  // Stops one short of the bound, since the innermost object is empty and has no a to look up. The
  // lookup finds the nested object because the last of the repeats is kept.
  for (std::size_t i = 1; i < kMaxJsonDepth; ++i) {
    EXPECT_TRUE(atBound.value().repeated(*level, "a")) << "level " << i;
    level = &level->at("a");
  }
  // Arrays count towards the same bound as objects.
  EXPECT_TRUE(
      JsonBody::parse(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).ok());

  // Each piece is 5 bytes, so reaching 2097152 bytes takes 419431 open objects.
  std::string unclosedObjects;
  while (unclosedObjects.size() < (std::size_t{2} << 20))
    unclosedObjects += R"({"a":)";
  // The mixed text opens four levels by hand and then kMaxJsonDepth - 3 arrays, which makes
  // kMaxJsonDepth + 1 in total, so a count kept for objects or arrays alone would miss it.
  const std::string tooDeep[] = {
      nestedObjects(kMaxJsonDepth + 1),
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
      R"({"path":[[{"x":)" + std::string(kMaxJsonDepth - 3, '[') + "0" +
          std::string(kMaxJsonDepth - 3, ']') + "}]]}",
      // Unclosed, over a megabyte: refused at level 33, not read to its end as a syntax error.
      unclosedObjects,
      std::string(std::size_t{2} << 20, '['),
  };
  // All of them must give the same text, including the unclosed ones, where a syntax error would
  // mean that the parser had read on to the end. Failure messages show 80 characters, as two of
  // the inputs are about two megabytes long.
  for (const std::string& text : tooDeep) {
    const auto refused = JsonBody::parse(text);
    ASSERT_FALSE(refused.ok()) << text.substr(0, 80);
    EXPECT_EQ(refused.error().text, kTooDeepText) << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace tavrune::hub
