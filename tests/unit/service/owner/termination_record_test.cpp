/*
 * Compares the exact JSON text of termination records, then checks how durations become whole
 * milliseconds and how an Error becomes a PlatformFailure. The JSON tests go through text(), so
 * key order, null and escapes count as well as values.
 */
#include "service/owner/termination_record.h"

#include <gtest/gtest.h>

#include <limits>

#include "service/owner/json_text.h"

namespace tavrune::owner {
namespace {

using namespace std::chrono_literals;

std::string text(const TerminationRecord& record) {
  return compactJson(terminationRecordJson(record));
}

TEST(TerminationRecordJson, WritesEveryKindExactly) {
  const PlatformFailure denied{5, "Access is denied. (os error 5)"};
  // Has no code, so that osCode has to appear as null and not be left out.
  const PlatformFailure noCode{std::nullopt, "pipe closed"};
  struct Case {
    TerminationRecord record;
    const char* json;
  };
  // The rows use three killCall kinds and four terminal kinds. Only the two error kinds carry
  // message and osCode, and the keys are in alphabetical order at both levels.
  const Case cases[] = {
      {{NotAttemptedBudget{}, NotObserved{}, 19},
       R"j({"effectiveBudget":19,"killCall":{"kind":"notAttemptedBudget"},)j"
       R"j("terminal":{"kind":"notObserved"}})j"},
      {{Accepted{}, ConfirmedExit{}, 1500},
       R"j({"effectiveBudget":1500,"killCall":{"kind":"accepted"},)j"
       R"j("terminal":{"kind":"confirmedExit"}})j"},
      {{Accepted{}, WaitTimeout{}, 300},
       R"j({"effectiveBudget":300,"killCall":{"kind":"accepted"},)j"
       R"j("terminal":{"kind":"waitTimeout"}})j"},
      {{KillError{denied}, TryWaitError{noCode}, 0},
       R"j({"effectiveBudget":0,"killCall":{"kind":"error","message":"Access is denied. (os error 5)",)j"
       R"j("osCode":5},"terminal":{"kind":"tryWaitError","message":"pipe closed","osCode":null}})j"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(c.record), c.json);
}

TEST(TerminationRecordJson, AbsentRecordIsNull) {
  EXPECT_EQ(compactJson(terminationRecordJson(std::optional<TerminationRecord>{})), "null");
}

TEST(TerminationRecordJson, MessageIsEscapedAsJson) {
  // The quote, the backslash and the line feed each become a two-character escape in the output.
  const TerminationRecord record{KillError{{-1, "bad \"quote\"\\\n"}}, NotObserved{}, 20};
  EXPECT_EQ(text(record),
            R"j({"effectiveBudget":20,"killCall":{"kind":"error","message":"bad \"quote\"\\\n",)j"
            R"j("osCode":-1},"terminal":{"kind":"notObserved"}})j");
}

TEST(BudgetMillis, TruncatesAndNeverGoesBelowZero) {
  // 19.999999 ms gives 19: the fraction is dropped, not rounded.
  EXPECT_EQ(budgetMillis(19999999ns), 19u);
  EXPECT_EQ(budgetMillis(2s + 400ms), 2400u);
  // A deadline already passed gives 0; a plain conversion to unsigned would wrap to a huge budget.
  EXPECT_EQ(budgetMillis(-5ms), 0u);
  // About 9.2e12 ms, more than 32 bits can hold, so the result must stay 64 bits wide.
  EXPECT_EQ(budgetMillis(std::chrono::nanoseconds::max()),
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000u);
}

TEST(PlatformFailureOf, KeepsTheCodeOnlyWhenThereIsOne) {
  EXPECT_EQ(platformFailure(Error{5, "Access is denied. (os error 5)", {}}),
            (PlatformFailure{5, "Access is denied. (os error 5)"}));
  // Code 0 counts as having no code.
  EXPECT_EQ(platformFailure(Error{0, "no code", {}}), (PlatformFailure{std::nullopt, "no code"}));
  // A DWORD code above INT32_MAX keeps its bits as a negative number.
  EXPECT_EQ(platformFailure(Error{0x80070005LL, "x", {}}).osCode,
            std::optional<std::int32_t>(static_cast<std::int32_t>(0x80070005u)));
  // Too wide for 32 bits, so the code is dropped; cutting it down would give a misleading 0.
  EXPECT_EQ(platformFailure(Error{1LL << 40, "x", {}}).osCode, std::nullopt);
  // The texts are joined from the outside in, with a colon between them.
  EXPECT_EQ(platformFailure(Error{13, "outer", {"inner"}}).message, "outer: inner");
}

}  // namespace
}  // namespace tavrune::owner
