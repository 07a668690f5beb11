/*
 * Checks the bytes, status and content type of the answers built by textAnswer and jsonAnswer.
 * Text goes out unchanged, while JSON is written compactly with escapes where the format needs
 * them.
 */
#include "service/hub/answers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub_test_support.h"

namespace tavrune::hub {
namespace {

TEST(AnswersTest, TextAnswerKeepsTheTextAsItIs) {
  const HttpResponse answer = textAnswer("line\n\xC3\xA9");
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(answer.body, "line\n\xC3\xA9");
  EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer.headers.size(), 1U);
}

TEST(AnswersTest, JsonAnswerIsCompactWithMembersInByteOrder) {
  nlohmann::json value;
  value["status"] = "started";
  // 2^64 - 1 must come out digit for digit, which a double could not hold.
  value["helperBootEpoch"] = 18446744073709551615ULL;
  value["core"] = {{"startTime", 5}, {"pid", 4}, {"canonicalPath", "\\\\?\\C:\\c\xC3\xA9.exe"}};
  value["Zed"] = nlohmann::json::array({1, -2, true, nullptr});
  value["idempotent"] = false;
  value["note"] = "quote\" tab\t nl\n ctl\x01";

  const HttpResponse answer = jsonAnswer(value);
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(test::header(answer, "Content-Type"), "application/json");
  EXPECT_EQ(answer.body,
            "{\"Zed\":[1,-2,true,null],"
            "\"core\":{\"canonicalPath\":\"\\\\\\\\?\\\\C:\\\\c\xC3\xA9.exe\",\"pid\":4,"
            "\"startTime\":5},"
            "\"helperBootEpoch\":18446744073709551615,\"idempotent\":false,"
            "\"note\":\"quote\\\" tab\\t nl\\n ctl\\u0001\",\"status\":\"started\"}");
}

TEST(AnswersTest, JsonWithBrokenUtf8IsWrittenNotThrown) {
  // The lone byte FF becomes U+FFFD, written EF BF BD. The literals are split because b is a hex
  // digit and would otherwise join the escape before it.
  EXPECT_EQ(jsonAnswer(nlohmann::json("a\xFF"
                                      "b"))
                .body,
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace tavrune::hub
