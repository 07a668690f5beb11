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

TEST(JsonBodyTest, DeepNestingNeitherOverflowsNorLosesTrack) {
  constexpr std::size_t kDepth = 20000;
  std::string nested = R"({"x":)";
  for (std::size_t i = 0; i < kDepth; ++i)
    nested += R"({"a":1,"a":)";
  nested += "0" + std::string(kDepth, '}') + R"(,"x":1})";
  const auto deep = JsonBody::parse(nested);
  ASSERT_TRUE(deep.ok()) << deep.error().text;
  EXPECT_TRUE(deep.value().repeated(deep.value().value(), "x"));

  const auto open = JsonBody::parse(std::string(kDepth, '['));
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().text,
            "parse error at line 1, column 20001: syntax error while parsing value - unexpected "
            "end of input; expected '[', '{', or a literal");
}

}  // namespace
}  // namespace tavrune::hub
