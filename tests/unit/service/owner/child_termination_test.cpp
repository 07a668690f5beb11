/*
 * Checks how a child process is killed and how its end is confirmed, on a fake clock that makes
 * the time of each poll exact. kill() sends one termination and interprets a refusal;
 * killAndConfirm() adds polling within a budget and returns a record of the kill, the observed end
 * and the budget; killAndReap() kills and then waits without limit. The specs given to the fake
 * child decide how it answers each of these calls.
 */
#include "service/owner/child_termination.h"

#include <gtest/gtest.h>

#include <vector>

#include "owner_test_support.h"

namespace tavrune::owner {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::FakeProcessSpec;
using testing::OnTerminate;
using testing::ProcessCallKind;
using testsupport::childOf;

constexpr std::uint32_t kEndingChildPid = 900;

class ChildTerminationTest : public ::testing::Test {
 protected:
  // Overwrites the pid, so a case need not set one and the tests can ask about kEndingChildPid
  // afterwards.
  CoreChild child(FakeProcessSpec spec) {
    spec.pid = kEndingChildPid;
    return childOf(processes_, std::move(spec));
  }
  std::size_t count(ProcessCallKind kind) const { return processes_.count(kind); }

  // Declared ahead of processes_, which is built on it and moves the same time forward.
  testing::FakeClock clock_;
  testing::FakeProcesses processes_{clock_};
};

// After access denied, kill() polls the child once. A poll that answers is enough for success,
// even though this child has not ended.
TEST_F(ChildTerminationTest, KillRefusedWithAccessDeniedCountsWhileThePollWorks) {
  auto c = child({.onTerminate = OnTerminate::Refused});
  EXPECT_TRUE(kill(c));
  EXPECT_EQ(count(ProcessCallKind::Poll), 1u);
}

// When the poll fails as well, the caller gets the access denied error of the kill and not the
// error of the poll.
TEST_F(ChildTerminationTest, KillRefusedWithAccessDeniedFailsWhenThePollFailsToo) {
  auto c =
      child({.onTerminate = OnTerminate::Refused, .pollErrors = {testing::otherProcessError()}});
  const Status killed = kill(c);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().code, testing::accessDeniedError().code);
  EXPECT_EQ(killed.error().text, testing::accessDeniedError().text);
}

// The extra poll belongs to access denied; a different error is returned at once.
TEST_F(ChildTerminationTest, KillRefusedOtherwiseIsThatErrorWithoutPolling) {
  auto c =
      child({.onTerminate = OnTerminate::Refused, .terminateError = testing::otherProcessError()});
  const Status killed = kill(c);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text, testing::otherProcessError().text);
  EXPECT_EQ(count(ProcessCallKind::Poll), 0u);
}

// 19.999 ms is still below the limit of 20 ms, so there is neither a kill nor a poll.
TEST_F(ChildTerminationTest, BudgetBelow20msDoesNothing) {
  auto c = child({});
  const TerminationRecord record = killAndConfirm(clock_, c, 19ms + 999us);
  // The last field is the budget in whole milliseconds, cut and not rounded: 19.999 ms becomes 19.
  EXPECT_EQ(record, (TerminationRecord{NotAttemptedBudget{}, NotObserved{}, 19}));
  EXPECT_EQ(processes_.calls().size(), 1u);  // only the test's own open
  EXPECT_EQ(clock_.elapsed(), 0ns);
}

// The limit itself is enough: 20 ms is the smallest budget that leads to a kill.
TEST_F(ChildTerminationTest, BudgetOf20msIsAttempted) {
  auto c = child({});
  const TerminationRecord record = killAndConfirm(clock_, c, 20ms);
  EXPECT_EQ(record, (TerminationRecord{Accepted{}, ConfirmedExit{}, 20}));
}

// One scripted child with its budget, the record it must give and the exact poll times that lead
// there.
struct ConfirmCase {
  const char* name;
  FakeProcessSpec spec;
  nanoseconds budget;
  TerminationRecord expected;
  std::vector<nanoseconds> loopPolls;  // times of the polls after the kill
};

class KillAndConfirmTest : public ChildTerminationTest,
                           public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(KillAndConfirmTest, RecordsKillAndEnd) {
  const ConfirmCase& c = GetParam();
  auto ch = child(c.spec);
  const TerminationRecord record = killAndConfirm(clock_, ch, c.budget);
  EXPECT_EQ(record, c.expected);
  // Times are on the fake clock, which starts at zero here, so they can be compared with the table
  // directly.
  auto polls = processes_.times(ProcessCallKind::Poll);
  // A kill refused with access denied polls once itself, before the loop.
  if (c.spec.onTerminate == OnTerminate::Refused && polls.size() > c.loopPolls.size()) {
    polls.erase(polls.begin());
  }
  EXPECT_EQ(polls, c.loopPolls);
  // The kill is sent once and not repeated while polling, even when it failed.
  EXPECT_EQ(count(ProcessCallKind::Terminate), 1u);
  // Each wait between two polls is for at most one interval.
  for (const auto& call : processes_.calls(ProcessCallKind::Wait))
    EXPECT_EQ(call.timeout, kKillPollInterval);
}

// The form in which KillError and TryWaitError carry a platform error inside a record.
const PlatformFailure kOtherFailure = platformFailure(testing::otherProcessError());

// Polls come at 0 ms and then after each 20 ms wait, which a child's end cuts short: an end at 50
// ms is seen at 50, but at 60 if waiting fails. The deadline is tested after a poll and the wait
// is not shortened to fit it. With a budget of 50 ms the poll at 40 is still in time, so one more
// follows at 60. A failed kill does not stop the polling, and the child may end by itself at 30
// ms; a failed poll does stop it.
INSTANTIATE_TEST_SUITE_P(
    Cases, KillAndConfirmTest,
    ::testing::Values(
        ConfirmCase{"EndsAtOnce", {}, 1500ms, {Accepted{}, ConfirmedExit{}, 1500}, {0ns}},
        ConfirmCase{
            "AlreadyEnded", {.ended = true}, 300ms, {Accepted{}, ConfirmedExit{}, 300}, {0ns}},
        ConfirmCase{"AlreadyEndedAndRefusedWithAccessDenied",
                    {.ended = true, .onTerminate = OnTerminate::Refused},
                    300ms,
                    {Accepted{}, ConfirmedExit{}, 300},
                    {0ns}},
        // The wait between two polls ends with the child, and the poll comes at once.
        ConfirmCase{"EndsAfter50msAndIsSeenAt50ms",
                    {.exitDelayAfterTerminate = 50ms},
                    1500ms,
                    {Accepted{}, ConfirmedExit{}, 1500},
                    {0ms, 20ms, 40ms, 50ms}},
        ConfirmCase{"EndsAfter3msAndIsSeenAt3ms",
                    {.exitDelayAfterTerminate = 3ms},
                    1500ms,
                    {Accepted{}, ConfirmedExit{}, 1500},
                    {0ms, 3ms}},
        ConfirmCase{"AChildThatCannotBeWaitedOnIsPolledEvery20ms",
                    {.exitDelayAfterTerminate = 50ms, .waitError = testing::otherProcessError()},
                    1500ms,
                    {Accepted{}, ConfirmedExit{}, 1500},
                    {0ms, 20ms, 40ms, 60ms}},
        ConfirmCase{"IgnoresTermination",
                    {.onTerminate = OnTerminate::Ignored},
                    100ms,
                    {Accepted{}, WaitTimeout{}, 100},
                    {0ms, 20ms, 40ms, 60ms, 80ms, 100ms}},
        ConfirmCase{"LastPollMayComePastTheDeadline",
                    {.onTerminate = OnTerminate::Ignored},
                    50ms,
                    {Accepted{}, WaitTimeout{}, 50},
                    {0ms, 20ms, 40ms, 60ms}},
        ConfirmCase{"KillFailsAndPollingGoesOn",
                    {.endsAfter = 30ms,
                     .onTerminate = OnTerminate::Refused,
                     .terminateError = testing::otherProcessError()},
                    1s,
                    {KillError{kOtherFailure}, ConfirmedExit{}, 1000},
                    {0ms, 20ms, 30ms}},
        ConfirmCase{
            "PollFails",
            {.onTerminate = OnTerminate::Ignored, .pollErrors = {testing::otherProcessError()}},
            1s,
            {Accepted{}, TryWaitError{kOtherFailure}, 1000},
            {0ms}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The child needs 10 s to end, far longer than the budgets used above, and the clock shows that
// the whole time was waited.
TEST_F(ChildTerminationTest, KillAndReapEndsAndWaitsWithoutLimit) {
  auto c = child({.exitDelayAfterTerminate = 10s});
  killAndReap(std::move(c));
  EXPECT_EQ(count(ProcessCallKind::Terminate), 1u);
  EXPECT_EQ(count(ProcessCallKind::WaitForever), 1u);
  EXPECT_EQ(clock_.elapsed(), 10s);
  EXPECT_TRUE(processes_.hasEnded(kEndingChildPid));
}

// Kill and wait both fail. The wait is still tried after the refused kill, it is tried once, and
// the call returns normally with nothing to report.
TEST_F(ChildTerminationTest, KillAndReapIgnoresFailures) {
  auto c = child({.onTerminate = OnTerminate::Refused,
                  .terminateError = testing::otherProcessError(),
                  .waitError = testing::otherProcessError()});
  killAndReap(std::move(c));
  EXPECT_EQ(count(ProcessCallKind::WaitForever), 1u);
}

}  // namespace
}  // namespace tavrune::owner
