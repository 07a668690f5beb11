#include "service/owner/decision_line.h"

#include <gtest/gtest.h>

#include "service/owner/json_values.h"

namespace tavrune::owner {
namespace {

// The cut counts code points, not bytes: nine two-byte characters (18 bytes) shrink to eight (16
// bytes), and "a" plus eight four-byte ones keeps "a" plus seven, 29 bytes. Shorter ids, the empty
// one too, come back unchanged.
TEST(SessionPrefix, KeepsTheFirstEightCodePoints) {
  struct Case {
    const char* id;
    const char* prefix;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: without
  // the break, the "cdef" after \x87 would become part of the escape.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"12345678", "12345678"},
      {"123456789abcdef", "12345678"},
      // Two-, three- and four-byte characters are kept whole.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"ab\xE4\xB8\xAD\xE6\x96\x87"
       "cdef\xF0\x9F\x98\x80"
       "gh",
       "ab\xE4\xB8\xAD\xE6\x96\x87"
       "cdef"},
      {"a\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sessionPrefix(c.id), c.prefix) << c.id;
}

TEST(SlotViewJson, WritesEachState) {
  EXPECT_EQ(compactJson(slotViewJson(EmptySlotView{})), R"({"state":"empty"})");
  EXPECT_EQ(compactJson(slotViewJson(NotExaminedView{})), R"({"state":"notExamined"})");
  EXPECT_EQ(compactJson(slotViewJson(OwnerlessChildView{4321})),
            R"({"childPid":4321,"state":"ownerlessChild"})");
  EXPECT_EQ(compactJson(slotViewJson(OwnedSlotView{7, 18446744073709551615ULL, 3, 4294967295u,
                                                   133000000000000000ULL, "s\xC3\xA9ss"})),
            "{\"corePid\":7,\"coreStartTime\":18446744073709551615,\"generation\":3,"
            "\"ownerPid\":4294967295,\"ownerStartTime\":133000000000000000,"
            "\"sessionPrefix\":\"s\xC3\xA9ss\",\"state\":\"owned\"}");
}

TEST(DecisionLineText, IsThePrefixAndCompactSortedJson) {
  Decision d;
  d.route = OwnerRoute::OwnerStart;
  d.decision = "TakeOver";
  d.helperBootEpoch = 1234567890123ULL;
  d.reason = "terminateNotConfirmed";
  // The line shows "session-", the first eight code points of this id, and leaves the digits out.
  d.request = {
      .generation = 5, .owner = {888, 133000000000000001ULL}, .sessionId = "session-0123456789"};
  d.slot = OwnedSlotView{4242, 133000000000000002ULL, 4, 777, 133000000000000000ULL, "session-"};
  d.status = "failedSlotOccupied";
  d.terminations.takeover = TerminationRecord{Accepted{}, WaitTimeout{}, 1500};
  EXPECT_EQ(decisionLine(d),
            "[ipc-out] [w4b-owner] "
            R"({"decision":"TakeOver","helperBootEpoch":1234567890123,)"
            R"("reason":"terminateNotConfirmed",)"
            R"("request":{"generation":5,"ownerPid":888,"ownerStartTime":133000000000000001,)"
            R"("sessionPrefix":"session-"},"route":"owner-start",)"
            R"("slot":{"corePid":4242,"coreStartTime":133000000000000002,"generation":4,)"
            R"("ownerPid":777,"ownerStartTime":133000000000000000,"sessionPrefix":"session-",)"
            R"("state":"owned"},"status":"failedSlotOccupied",)"
            R"("terminations":{"identityUnavailable":null,"stop":null,)"
            R"("takeover":{"effectiveBudget":1500,"killCall":{"kind":"accepted"},)"
            R"("terminal":{"kind":"waitTimeout"}}}})");
}

TEST(DecisionLineText, NullReasonAndNotExaminedSlot) {
  // reason, slot and terminations stay unset here, so the line shows what a default Decision
  // yields: nulls and a notExamined slot.
  Decision d;
  d.route = OwnerRoute::OwnerStop;
  d.decision = "EpochMismatch";
  d.helperBootEpoch = 9;
  d.request = {.generation = 0, .owner = {1, 2}, .sessionId = "s"};
  d.status = "epochMismatch";
  EXPECT_EQ(decisionLine(d),
            "[ipc-out] [w4b-owner] "
            R"({"decision":"EpochMismatch","helperBootEpoch":9,"reason":null,)"
            R"("request":{"generation":0,"ownerPid":1,"ownerStartTime":2,"sessionPrefix":"s"},)"
            R"("route":"owner-stop","slot":{"state":"notExamined"},"status":"epochMismatch",)"
            R"("terminations":{"identityUnavailable":null,"stop":null,"takeover":null}})");
}

TEST(TaskFailure, AnswerAndLinePerRoute) {
  EXPECT_EQ(
      compactJson(taskFailureAnswer(OwnerRoute::OwnerStart, 42)),
      R"({"helperBootEpoch":42,"reason":"helperTaskJoinFailed","status":"failedSlotOccupied"})");
  EXPECT_EQ(compactJson(taskFailureAnswer(OwnerRoute::OwnerStop, 18446744073709551615ULL)),
            R"({"helperBootEpoch":18446744073709551615,"reason":"helperTaskJoinFailed",)"
            R"("status":"failed"})");
  // The line ends with the status that the answer for the same route carries, so the two must
  // change together.
  EXPECT_EQ(taskFailureLine(OwnerRoute::OwnerStart),
            "[ipc-out] [w4b] owner-start: blocking task did not complete; answering "
            "failedSlotOccupied");
  EXPECT_EQ(taskFailureLine(OwnerRoute::OwnerStop),
            "[ipc-out] [w4b] owner-stop: blocking task did not complete; answering failed");
}

}  // namespace
}  // namespace tavrune::owner
