/*
 * Checks how a process is told apart from a later one with the same id, and how its end is
 * awaited, using fakes for the processes and the clock. A parameterised table drives
 * processLiveness through open failures, unreadable creation times and differing start times. The
 * wait tests call waitForExitUntil with a monotonic deadline and then read the timeout from the
 * fake's recorded Wait call, which pins both the result and the conversion to milliseconds.
 */
#include "service/owner/process_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_processes.h"

namespace tavrune::owner {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeProcesses;
using testing::FakeProcessSpec;
using testing::ProcessCallKind;

constexpr std::uint32_t kPid = 4242;
constexpr std::uint64_t kStart = 133852863090420000ULL;

// The liveness cases depend on these classifications: no-such-process leads to Gone, while access
// denied and other errors lead to Indeterminate.
TEST(FakeProcessErrors, AreRecognisedByThePlatformPredicates) {
  EXPECT_TRUE(platform::isNoSuchProcess(testing::noSuchProcessError()));
  EXPECT_FALSE(platform::isNoSuchProcess(testing::accessDeniedError()));
  EXPECT_TRUE(platform::isAccessDenied(testing::accessDeniedError()));
  EXPECT_FALSE(platform::isAccessDenied(testing::otherProcessError()));
  EXPECT_FALSE(platform::isNoSuchProcess(testing::otherProcessError()));
}

struct LivenessCase {
  const char* name;
  // When false, no process is added, so the error and start-time inputs have no effect and the
  // open finds nothing.
  bool present;
  std::optional<Error> openError;
  std::optional<Error> creationTimeError;
  // Start time the fake reports; the test always asks about kStart, so kStart + 1 plays a reused
  // id.
  std::uint64_t actualStart;
  ProcessLiveness expected;
};

class LivenessTest : public ::testing::TestWithParam<LivenessCase> {};

TEST_P(LivenessTest, FollowsOpenAndCreationTime) {
  const LivenessCase& c = GetParam();
  FakeClock clock;
  FakeProcesses processes(clock);
  if (c.present) {
    processes.add({.pid = kPid,
                   .startTime = c.actualStart,
                   .creationTimeError = c.creationTimeError,
                   .openError = c.openError});
  }
  EXPECT_EQ(processLiveness(processes, kPid, kStart), c.expected);
  const auto opens = processes.calls(ProcessCallKind::Open);
  // One open with query-only rights must suffice in every case, including those that fail.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].access, platform::ProcessAccess::QueryLimitedInformation);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LivenessTest,
    ::testing::Values(LivenessCase{"SameStartTime", true, {}, {}, kStart, ProcessLiveness::Alive},
                      LivenessCase{"ReusedId", true, {}, {}, kStart + 1, ProcessLiveness::Gone},
                      LivenessCase{"NoSuchProcess", false, {}, {}, kStart, ProcessLiveness::Gone},
                      LivenessCase{"OpenNoSuchProcess",
                                   true,
                                   testing::noSuchProcessError(),
                                   {},
                                   kStart,
                                   ProcessLiveness::Gone},
                      LivenessCase{"AccessDenied",
                                   true,
                                   testing::accessDeniedError(),
                                   {},
                                   kStart,
                                   ProcessLiveness::Indeterminate},
                      LivenessCase{"OtherOpenError",
                                   true,
                                   testing::otherProcessError(),
                                   {},
                                   kStart,
                                   ProcessLiveness::Indeterminate},
                      LivenessCase{"TimesUnreadable",
                                   true,
                                   {},
                                   testing::accessDeniedError(),
                                   kStart,
                                   ProcessLiveness::Indeterminate}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Liveness rests on the id and start time, not on whether the process has exited: an ended process
// that can still be opened counts as Alive.
TEST(LivenessOfEndedProcess, StillExistingProcessObjectIsAlive) {
  FakeClock clock;
  FakeProcesses processes(clock);
  processes.add({.pid = kPid, .startTime = kStart, .ended = true});
  EXPECT_EQ(processLiveness(processes, kPid, kStart), ProcessLiveness::Alive);
}

TEST(ProcessStartTimeTest, GivesTheCreationTimeOrNothing) {
  FakeClock clock;
  FakeProcesses processes(clock);
  // The scripted read fails once and the next one falls back to startTime, so the same process
  // yields nothing and then kStart.
  processes.add({.pid = 1,
                 .startTime = kStart,
                 .creationTimeReads = {Result<std::uint64_t>(testing::accessDeniedError())}});
  auto process = processes.open(1, platform::ProcessAccess::QueryLimitedInformation);
  ASSERT_TRUE(process);
  EXPECT_EQ(processStartTime(*process.value()), std::nullopt);
  EXPECT_EQ(processStartTime(*process.value()), kStart);
}

class WaitForExitTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::Process> openProcess(FakeProcessSpec spec) {
    spec.pid = kPid;
    processes_.add(std::move(spec));
    auto process = processes_.open(kPid, platform::ProcessAccess::Synchronize);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(process);
    return std::move(process).value();
  }
  std::chrono::milliseconds onlyWaitTimeout() const {
    const auto waits = processes_.calls(ProcessCallKind::Wait);
    EXPECT_EQ(waits.size(), 1u);
    // No test expects -1ms, so a missing wait fails the caller's check instead of indexing an
    // empty vector.
    return waits.empty() ? -1ms : waits[0].timeout;
  }

  FakeClock clock_;
  FakeProcesses processes_{clock_};
};

TEST_F(WaitForExitTest, EndBeforeTheDeadlineIsObserved) {
  auto process = openProcess({.endsAfter = 250ms});
  EXPECT_TRUE(waitForExitUntil(clock_, *process, clock_.monotonicNow() + 1s));
  EXPECT_EQ(onlyWaitTimeout(), 1000ms);
  // The wait returns when the process ends, at 250 ms of fake time, not at the 1 s limit.
  EXPECT_EQ(clock_.elapsed(), 250ms);
}

TEST_F(WaitForExitTest, RunningAtTheDeadlineIsNotEnded) {
  auto process = openProcess({});
  EXPECT_FALSE(waitForExitUntil(clock_, *process, clock_.monotonicNow() + 1999999us));
  // The time left is truncated to whole milliseconds.
  EXPECT_EQ(onlyWaitTimeout(), 1999ms);
}

TEST_F(WaitForExitTest, PassedDeadlineStillLooksOnceWithZeroTimeout) {
  auto process = openProcess({.ended = true});
  const auto deadline = clock_.monotonicNow();
  clock_.advance(5s);
  EXPECT_TRUE(waitForExitUntil(clock_, *process, deadline));
  // The deadline is 5 s in the past, and the time left is clamped to zero rather than passed on as
  // a negative value.
  EXPECT_EQ(onlyWaitTimeout(), 0ms);
}

TEST_F(WaitForExitTest, LongWaitsAreCappedAndFailuresCountAsNotEnded) {
  auto process = openProcess({.waitError = testing::otherProcessError()});
  // Two years is 63,072,000,000 ms, far above the cap of 4,294,967,295 ms (2^32 - 1). The failed
  // wait gives false, the same answer as for a process still running.
  EXPECT_FALSE(waitForExitUntil(clock_, *process, clock_.monotonicNow() + 24h * 365 * 2));
  EXPECT_EQ(onlyWaitTimeout(), std::chrono::milliseconds(4294967295LL));
}

}  // namespace
}  // namespace tavrune::owner
