#include "service/hub/json_body.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tavrune::hub {
namespace {

TEST(JsonBodyTest, RemembersRepeatedMembersPerObjectAcrossArraysAndMoves) {
  // Many array elements make the array's storage grow (and move its objects) while parsing.
  std::string text = R"({"outer":1,"list":[{"a":1,"a":2},{"b":1})";
  for (int i = 0; i < 64; ++i)
    text += R"(,{"n":)" + std::to_string(i) + "}";
  text += R"(,{"c":1,"d":{"e":0,"e":1},"c":3}],"outer":2})";

  auto parsed = JsonBody::parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const JsonBody body = std::move(parsed).value();  // the record must survive the move
  const auto& root = body.value();
  const auto& list = root.at("list");
  const auto& last = list.back();

  EXPECT_TRUE(body.repeated(root, "outer"));
  EXPECT_FALSE(body.repeated(root, "list"));
  EXPECT_TRUE(body.repeated(list[0], "a"));
  EXPECT_FALSE(body.repeated(list[1], "b"));
  EXPECT_FALSE(body.repeated(list[1], "a"));
  EXPECT_TRUE(body.repeated(last, "c"));
  EXPECT_FALSE(body.repeated(last, "d"));
  EXPECT_TRUE(body.repeated(last.at("d"), "e"));
  EXPECT_FALSE(body.repeated(list, "a"));  // not an object
  EXPECT_EQ(last.at("c"), 3);              // the document keeps the last of the repeats
}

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
  const auto nestedObjects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 1; i < depth; ++i)
      text += R"({"a":1,"a":)";
    return text + "{}" + std::string(depth - 1, '}');
  };
  const auto atBound = JsonBody::parse(nestedObjects(kMaxJsonDepth));
  ASSERT_TRUE(atBound.ok()) << atBound.error().text;
  const nlohmann::json* level = &atBound.value().value();
  for (std::size_t i = 1; i < kMaxJsonDepth; ++i) {
    EXPECT_TRUE(atBound.value().repeated(*level, "a")) << "level " << i;
    level = &level->at("a");
  }
  EXPECT_TRUE(
      JsonBody::parse(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).ok());

  std::string unclosedObjects;
  while (unclosedObjects.size() < (std::size_t{2} << 20))
    unclosedObjects += R"({"a":)";
  const std::string tooDeep[] = {
      nestedObjects(kMaxJsonDepth + 1),
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
      R"({"path":[[{"x":)" + std::string(kMaxJsonDepth - 3, '[') + "0" +
          std::string(kMaxJsonDepth - 3, ']') + "}]]}",
      // Unclosed, over a megabyte: refused at level 33, not read to its end as a syntax error.
      unclosedObjects,
      std::string(std::size_t{2} << 20, '['),
  };
  for (const std::string& text : tooDeep) {
    const auto refused = JsonBody::parse(text);
    ASSERT_FALSE(refused.ok()) << text.substr(0, 80);
    EXPECT_EQ(refused.error().text, kTooDeepText) << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace tavrune::hub
