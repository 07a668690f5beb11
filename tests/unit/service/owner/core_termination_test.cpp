#include "service/owner/core_termination.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "owner_test_support.h"
#include "service/owner/core_launch.h"
#include "service/owner/json_values.h"

namespace tavrune::owner {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::FakeProcessSpec;
using testing::FakeThreads;
using testing::OnTerminate;
using testing::ProcessCallKind;
using testsupport::childOf;
using testsupport::OwnerWorld;

// --- The record ---

std::string text(const TerminationRecord& record) {
  return compactJson(terminationRecordJson(record));
}

TEST(TerminationRecordJson, WritesEveryKindExactly) {
  const PlatformFailure denied{5, "Access is denied. (os error 5)"};
  // A failure without a code must still write the osCode key, with null as its value.
  const PlatformFailure noCode{std::nullopt, "pipe closed"};
  struct Case {
    TerminationRecord record;
    const char* json;
  };
  // The expected text is compared as a whole, so key order counts too: keys are in alphabetical
  // order at both levels. Only the error kinds carry a message and a code.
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
  // The message holds a quote, a backslash and a line break, each of which needs an escape. The
  // code -1 is a real code and is kept, unlike a missing one.
  const TerminationRecord record{KillError{{-1, "bad \"quote\"\\\n"}}, NotObserved{}, 20};
  EXPECT_EQ(text(record),
            R"j({"effectiveBudget":20,"killCall":{"kind":"error","message":"bad \"quote\"\\\n",)j"
            R"j("osCode":-1},"terminal":{"kind":"notObserved"}})j");
}

TEST(BudgetMillis, TruncatesAndNeverGoesBelowZero) {
  // This is one nanosecond short of 20 ms. Rounding up would lift it over the smallest budget for
  // which a kill is attempted.
  EXPECT_EQ(budgetMillis(19999999ns), 19u);
  EXPECT_EQ(budgetMillis(2s + 400ms), 2400u);
  // The result is unsigned, so a deadline already passed has to be clamped, or it would wrap round
  // to an enormous budget.
  EXPECT_EQ(budgetMillis(-5ms), 0u);
  EXPECT_EQ(budgetMillis(std::chrono::nanoseconds::max()),
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000u);
}

TEST(PlatformFailureOf, KeepsTheCodeOnlyWhenThereIsOne) {
  EXPECT_EQ(platformFailure(Error{5, "Access is denied. (os error 5)", {}}),
            (PlatformFailure{5, "Access is denied. (os error 5)"}));
  EXPECT_EQ(platformFailure(plainError("no code")), (PlatformFailure{std::nullopt, "no code"}));
  // A DWORD code above INT32_MAX keeps its bits as a negative number.
  EXPECT_EQ(platformFailure(Error{0x80070005LL, "x", {}}).osCode,
            std::optional<std::int32_t>(static_cast<std::int32_t>(0x80070005u)));
  EXPECT_EQ(platformFailure(Error{1LL << 40, "x", {}}).osCode, std::nullopt);
  EXPECT_EQ(platformFailure(Error{13, "outer", {"inner"}}).message, "outer: inner");
}

// --- A child the service holds ---

constexpr std::uint32_t kEndingChildPid = 900;

// Gives each test one held child on a fake clock. The process calls are recorded, so tests can
// tell the polls made by kill from those of the confirming loop by their number and time.
class ChildTerminationTest : public ::testing::Test {
 protected:
  CoreChild child(FakeProcessSpec spec) {
    spec.pid = kEndingChildPid;
    return childOf(processes_, std::move(spec));
  }
  std::size_t count(ProcessCallKind kind) const { return processes_.count(kind); }

  testing::FakeClock clock_;
  testing::FakeProcesses processes_{clock_};
};

TEST_F(ChildTerminationTest, KillRefusedWithAccessDeniedCountsWhileThePollWorks) {
  auto c = child({.onTerminate = OnTerminate::Refused});
  // The default refusal is access denied, which Windows also returns for a process that has
  // already ended. A poll that works therefore turns the refusal into success, whatever state it
  // reports. This child is still running, so success here does not prove an end: that is for the
  // loop in killAndConfirm to find out.
  EXPECT_TRUE(kill(c));
  EXPECT_EQ(count(ProcessCallKind::Poll), 1u);
}

TEST_F(ChildTerminationTest, KillRefusedWithAccessDeniedFailsWhenThePollFailsToo) {
  auto c =
      child({.onTerminate = OnTerminate::Refused, .pollErrors = {testing::otherProcessError()}});
  const Status killed = kill(c);
  ASSERT_FALSE(killed);
  // The caller gets the error of the kill, not that of the poll that was meant to explain it.
  EXPECT_EQ(killed.error().code, testing::accessDeniedError().code);
  EXPECT_EQ(killed.error().text, testing::accessDeniedError().text);
}

TEST_F(ChildTerminationTest, KillRefusedOtherwiseIsThatErrorWithoutPolling) {
  auto c =
      child({.onTerminate = OnTerminate::Refused, .terminateError = testing::otherProcessError()});
  const Status killed = kill(c);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text, testing::otherProcessError().text);
  // Only access denied is ambiguous enough to need a poll. Any other error is returned as it is.
  EXPECT_EQ(count(ProcessCallKind::Poll), 0u);
}

TEST_F(ChildTerminationTest, BudgetBelow20msDoesNothing) {
  auto c = child({});
  const TerminationRecord record = killAndConfirm(clock_, c, 19ms + 999us);
  // The budget is cut to 19 whole milliseconds, below the limit, so the record says that nothing
  // was tried and nothing observed.
  EXPECT_EQ(record, (TerminationRecord{NotAttemptedBudget{}, NotObserved{}, 19}));
  EXPECT_EQ(processes_.calls().size(), 1u);  // only the test's own open
  EXPECT_EQ(clock_.elapsed(), 0ns);
}

TEST_F(ChildTerminationTest, BudgetOf20msIsAttempted) {
  auto c = child({});
  const TerminationRecord record = killAndConfirm(clock_, c, 20ms);
  // The limit itself is enough: 20 ms gets a real attempt, 19 ms does not.
  EXPECT_EQ(record, (TerminationRecord{Accepted{}, ConfirmedExit{}, 20}));
}

// One run of killAndConfirm: how the fake process behaves, the budget, and the record and poll
// times that must result.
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
  auto polls = processes_.times(ProcessCallKind::Poll);
  // A kill refused with access denied polls once itself, before the loop.
  if (c.spec.onTerminate == OnTerminate::Refused && polls.size() > c.loopPolls.size()) {
    // This applies only when there is one poll too many. AlreadyEndedAndRefusedWithAccessDenied
    // polls twice at 0 ms and expects one, so the first goes. KillFailsAndPollingGoesOn is refused
    // with another error, makes no extra poll and keeps all three.
    polls.erase(polls.begin());
  }
  EXPECT_EQ(polls, c.loopPolls);
  // The kill is sent once and never repeated, however long the loop goes on polling.
  EXPECT_EQ(count(ProcessCallKind::Terminate), 1u);
  // Each wait between two polls is for at most one interval.
  for (const auto& call : processes_.calls(ProcessCallKind::Wait))
    EXPECT_EQ(call.timeout, kKillPollInterval);
}

const PlatformFailure kOtherFailure = platformFailure(testing::otherProcessError());

// The loop polls first, then checks the deadline, then waits up to 20 ms. With 100 ms and a child
// that ignores the kill, the poll at 100 ms is the last. With 50 ms, the poll at 40 ms is still in
// time, and the next full wait puts the last one at 60 ms. If the wait itself fails, the interval
// is still kept, so an end at 50 ms is seen at 60 ms. A failed kill does not stop the loop, but a
// failed poll does.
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

TEST_F(ChildTerminationTest, KillAndReapEndsAndWaitsWithoutLimit) {
  auto c = child({.exitDelayAfterTerminate = 10s});
  // The child is moved in and is no longer usable here, so its end is checked through the pid.
  killAndReap(std::move(c));
  EXPECT_EQ(count(ProcessCallKind::Terminate), 1u);
  EXPECT_EQ(count(ProcessCallKind::WaitForever), 1u);
  // The wait lasted the whole 10 s, far longer than the budgets used for confirming.
  EXPECT_EQ(clock_.elapsed(), 10s);
  EXPECT_TRUE(processes_.hasEnded(kEndingChildPid));
}

TEST_F(ChildTerminationTest, KillAndReapIgnoresFailures) {
  auto c = child({.onTerminate = OnTerminate::Refused,
                  .terminateError = testing::otherProcessError(),
                  .waitError = testing::otherProcessError()});
  killAndReap(std::move(c));
  // The wait is tried even though the kill failed, and its own failure is swallowed as well: the
  // function has nothing to report to its caller.
  EXPECT_EQ(count(ProcessCallKind::WaitForever), 1u);
}

// --- A core named by its identity ---

constexpr std::uint32_t kVerifiedPid = 4242;
constexpr std::uint64_t kVerifiedStart = 133852863090420000ULL;
const std::string kImage = R"(C:\Tavrune\core.exe)";
const CoreIdentity kIdentity{kVerifiedPid, kVerifiedStart, R"(\\?\C:\TAVRUNE\Core.exe)"};

// Starts from a process that matches kIdentity in pid, start time and path. A test changes just
// what it is about, and an empty function leaves the match intact.
FakeProcessSpec core(std::function<void(FakeProcessSpec&)> adjust = {}) {
  FakeProcessSpec spec{.pid = kVerifiedPid, .startTime = kVerifiedStart, .imagePath = kImage};
  if (adjust) adjust(spec);
  return spec;
}

class VerifiedTerminationTest : public ::testing::Test {
 protected:
  // The contents at kImage are the admitted ones, so the digest check passes unless a test
  // replaces them or makes them unreadable.
  explicit VerifiedTerminationTest(platform::ThreadLauncher& threads) : world_(threads) {
    world_.files.setContents(kImage, testsupport::kAdmittedContents);
  }
  VerifiedTerminationTest() : VerifiedTerminationTest(inline_) {}

  TerminationDisposition run(std::chrono::nanoseconds budget) {
    return terminateVerifiedCore(world_.services, kIdentity, budget);
  }
  std::size_t terminations() const { return world_.processes.count(ProcessCallKind::Terminate); }
  // Leaves out waits without a limit and keeps the order of calls. The timeouts show how much of
  // the budget was left when the wait began.
  std::vector<std::chrono::milliseconds> waitTimeouts() const {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& c : world_.processes.calls(ProcessCallKind::Wait))
      out.push_back(c.timeout);
    return out;
  }

  // Declared before world_ so that it exists when world_ is built. The derived fixtures hand over
  // a launcher of their own to control when the digest is ready.
  FakeThreads inline_{FakeThreads::Mode::Inline};
  OwnerWorld world_;
};

TEST_F(VerifiedTerminationTest, AdmittedCoreIsTerminatedAndItsEndObserved) {
  world_.processes.add(core([](auto& s) { s.exitDelayAfterTerminate = 40ms; }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::Terminated);
  EXPECT_EQ(terminations(), 1u);
  // Checking took no time on the fake clock, so the single wait gets the whole budget, although
  // the process ended after 40 ms.
  EXPECT_EQ(waitTimeouts(), std::vector{1200ms});
  EXPECT_EQ(world_.clock.elapsed(), 40ms);
  EXPECT_TRUE(world_.processes.hasEnded(kVerifiedPid));
  // One open with all three rights serves the checks, the terminate and the wait. Opening again by
  // pid before the terminate could reach a different process that had taken over the id.
  const auto opens = world_.processes.calls(ProcessCallKind::Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].access, platform::ProcessAccess::Synchronize |
                                 platform::ProcessAccess::QueryLimitedInformation |
                                 platform::ProcessAccess::Terminate);
}

TEST_F(VerifiedTerminationTest, WaitAfterTerminateIsCappedAt1500ms) {
  world_.processes.add(core([](auto& s) { s.onTerminate = OnTerminate::Ignored; }));
  EXPECT_EQ(run(10s), TerminationDisposition::ExitNotConfirmed);
  EXPECT_EQ(terminations(), 1u);
  // The cap is lower than the 10 s budget, so a core that will not end cannot hold the caller for
  // all of it.
  EXPECT_EQ(waitTimeouts(), std::vector{1500ms});
}

TEST_F(VerifiedTerminationTest, MissingProcessIsNotFoundAtOnce) {
  EXPECT_EQ(run(1200ms), TerminationDisposition::NotFound);
  // Both opens, then the liveness check's own.
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Open), 3u);
  EXPECT_EQ(world_.clock.elapsed(), 0ns);
}

TEST_F(VerifiedTerminationTest, ProcessThatCannotBeOpenedAtAllIsUnverifiable) {
  world_.processes.add(core([](auto& s) { s.openError = testing::accessDeniedError(); }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::Unverifiable);
  EXPECT_EQ(terminations(), 0u);
  // Without any handle there is nothing to wait on, so the answer comes at once, unlike in the
  // waiting cases below where a query handle exists.
  EXPECT_EQ(world_.clock.elapsed(), 0ns);
}

TEST_F(VerifiedTerminationTest, ReusedIdIsNotFoundAndLeftAlone) {
  world_.processes.add(core([](auto& s) { s.startTime = kVerifiedStart + 10; }));
  // A different start time proves that the core named by the identity has ended. That is a
  // definite answer, and the process now using the id is none of our business.
  EXPECT_EQ(run(1200ms), TerminationDisposition::NotFound);
  EXPECT_EQ(terminations(), 0u);
  EXPECT_TRUE(waitTimeouts().empty());
  EXPECT_FALSE(world_.processes.hasEnded(kVerifiedPid));
}

TEST_F(VerifiedTerminationTest, OtherExecutableIsNotOurCoreWithoutWaiting) {
  world_.processes.add(core([](auto& s) { s.imagePath = std::string(R"(C:\Tavrune\other.exe)"); }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::NotOurCore);
  EXPECT_EQ(terminations(), 0u);
  EXPECT_TRUE(waitTimeouts().empty());
  // Another path is proof that this is not the core, so waiting could teach nothing more.
  EXPECT_EQ(world_.clock.elapsed(), 0ns);
}

TEST_F(VerifiedTerminationTest, MatchingPathWithOtherDigestIsNotOurCoreWithoutWaiting) {
  // The path still matches, so only the digest of the file can tell that this is something else.
  world_.files.setContents(kImage, "not the core");
  world_.processes.add(core());
  EXPECT_EQ(run(1200ms), TerminationDisposition::NotOurCore);
  EXPECT_EQ(terminations(), 0u);
  EXPECT_TRUE(waitTimeouts().empty());
}

// Every way of failing to prove the process is an admitted core ends in the waiting step: the
// process is waited for until the deadline and never terminated.
struct WaitingCase {
  const char* name;
  // Changes the fake process, while prepare changes the world around it. Each case sets just one
  // of the two, and the empty one is skipped.
  std::function<void(FakeProcessSpec&)> adjust;
  std::function<void(OwnerWorld&)> prepare;
};

class WaitingStepTest : public VerifiedTerminationTest,
                        public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(WaitingStepTest, RunningProcessIsUnverifiableAtTheDeadline) {
  world_.processes.add(core(GetParam().adjust));
  if (GetParam().prepare) GetParam().prepare(world_);
  EXPECT_EQ(run(1200ms), TerminationDisposition::Unverifiable);
  EXPECT_EQ(terminations(), 0u);
  // The doubt comes up at time zero, so the one wait is given the whole 1200 ms.
  EXPECT_EQ(waitTimeouts(), std::vector{1200ms});
  EXPECT_EQ(world_.clock.elapsed(), 1200ms);
}

TEST_P(WaitingStepTest, ProcessEndingMeanwhileIsNotFound) {
  // The change of the case is applied first and the end time after it, so the process ends at 700
  // ms in every case.
  world_.processes.add(core([&](FakeProcessSpec& s) {
    if (GetParam().adjust) GetParam().adjust(s);
    s.endsAfter = 700ms;
  }));
  if (GetParam().prepare) GetParam().prepare(world_);
  EXPECT_EQ(run(1200ms), TerminationDisposition::NotFound);
  EXPECT_EQ(terminations(), 0u);
  // The wait returns with the process and does not run on to 1200 ms.
  EXPECT_EQ(world_.clock.elapsed(), 700ms);
}

// In these cases a check gives no answer or the start time fails its second reading, so the
// process is neither proved to be the core nor shown to be something else at the first look. The
// list in creationTimeReads is served in order: the first read matches kIdentity and the second,
// made just before the terminate, does not. Without that second read both cases would end in a
// terminate.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitingStepTest,
    ::testing::Values(
        WaitingCase{"QueryableButNotTerminable",
                    [](auto& s) { s.terminateRightError = testing::accessDeniedError(); },
                    {}},
        WaitingCase{"CreationTimeUnreadable",
                    [](auto& s) { s.creationTimeError = testing::accessDeniedError(); },
                    {}},
        WaitingCase{"ImagePathNotValidText",
                    [](auto& s) { s.imagePath = testing::invalidTextError(); },
                    {}},
        WaitingCase{
            "ImagePathUnreadable", [](auto& s) { s.imagePath = testing::accessDeniedError(); }, {}},
        WaitingCase{"ExecutableUnreadable",
                    {},
                    [](OwnerWorld& w) {
                      // The path matches, but no digest can be made. Being unreadable proves
                      // nothing, so this waits, whereas a digest that differs is answered at once.
                      w.files.injectFailure(testing::FakeFileSystem::Op::OpenRead,
                                            testing::FakeFileSystem::notFound());
                    }},
        WaitingCase{"CreationTimeChangedBeforeTerminate",
                    [](auto& s) {
                      s.creationTimeReads = {Result<std::uint64_t>(kVerifiedStart),
                                             Result<std::uint64_t>(kVerifiedStart + 1)};
                    },
                    {}},
        WaitingCase{"CreationTimeUnreadableBeforeTerminate",
                    [](auto& s) {
                      s.creationTimeReads = {Result<std::uint64_t>(kVerifiedStart),
                                             Result<std::uint64_t>(testing::otherProcessError())};
                    },
                    {}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(VerifiedTerminationTest, QueryOnlyOpenFollowsARefusedTerminateRight) {
  // Only an open that asks for the terminate right is refused, so the second, narrower open
  // succeeds and gives a handle to wait on.
  world_.processes.add(core([](auto& s) { s.terminateRightError = testing::accessDeniedError(); }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::Unverifiable);
  const auto opens = world_.processes.calls(ProcessCallKind::Open);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].access, platform::ProcessAccess::Synchronize |
                                 platform::ProcessAccess::QueryLimitedInformation);
  // Without the terminate right the image path is not even looked at.
  EXPECT_EQ(world_.processes.count(ProcessCallKind::ImagePath), 0u);
}

TEST_F(VerifiedTerminationTest, RefusedTerminateWaitsUntilTheDeadline) {
  world_.processes.add(core([](auto& s) {
    s.onTerminate = OnTerminate::Refused;
    s.terminateError = testing::otherProcessError();
  }));
  // The process was proved to be the core, so the answer is about its end and not about its
  // identity. A refused terminate does not cut the wait short, since the process may still end by
  // itself.
  EXPECT_EQ(run(800ms), TerminationDisposition::ExitNotConfirmed);
  EXPECT_EQ(terminations(), 1u);
  EXPECT_EQ(waitTimeouts(), std::vector{800ms});
}

TEST_F(VerifiedTerminationTest, RefusedTerminateOfAProcessThatEndsIsNotFound) {
  world_.processes.add(core([](auto& s) {
    s.onTerminate = OnTerminate::Refused;
    s.endsAfter = 100ms;
  }));
  // The core ended by itself after 100 ms. As the terminate had been refused, the end is not
  // credited to it and the answer is not Terminated.
  EXPECT_EQ(run(800ms), TerminationDisposition::NotFound);
  EXPECT_EQ(world_.clock.elapsed(), 100ms);
}

// Deferred threads do not run their bodies when started, so the digest never arrives and its share
// of the time runs out.
class DigestNeverReadyTest : public VerifiedTerminationTest {
 protected:
  DigestNeverReadyTest() : VerifiedTerminationTest(deferred_) {}
  FakeThreads deferred_{FakeThreads::Mode::Deferred};
};

TEST_F(DigestNeverReadyTest, DigestOutOfTimeLeadsToTheWaitingStep) {
  world_.processes.add(core());
  EXPECT_EQ(run(1200ms), TerminationDisposition::Unverifiable);
  EXPECT_EQ(terminations(), 0u);
  // Waiting for the digest used up the whole budget, and the waiting step that follows adds
  // nothing to it.
  EXPECT_EQ(world_.clock.elapsed(), 1200ms);
}

TEST_F(DigestNeverReadyTest, ZeroBudgetIsUnverifiableAndNeverTerminates) {
  world_.processes.add(core());
  EXPECT_EQ(run(0ns), TerminationDisposition::Unverifiable);
  EXPECT_EQ(terminations(), 0u);
  // Even with no time left, one wait of 0 ms is made. It acts as a poll and tells a running
  // process from an ended one, which the next test depends on.
  EXPECT_EQ(waitTimeouts(), std::vector{0ms});
  EXPECT_EQ(world_.clock.elapsed(), 0ns);
}

TEST_F(DigestNeverReadyTest, ZeroBudgetOnAnEndedProcessIsNotFound) {
  world_.processes.add(core([](auto& s) { s.ended = true; }));
  EXPECT_EQ(run(0ns), TerminationDisposition::NotFound);
  EXPECT_EQ(terminations(), 0u);
}

class DigestAtTheDeadlineTest : public VerifiedTerminationTest {
 protected:
  // Runs each body at once, then moves the clock on by 1200 ms: a digest that is ready exactly
  // when its time has run out.
  DigestAtTheDeadlineTest() : VerifiedTerminationTest(slow_) {
    // Set in the constructor body, when world_ and its clock already exist.
    slow_.afterEachBody([this] { world_.clock.advance(1200ms); });
  }
  FakeThreads slow_{FakeThreads::Mode::Inline};
};

TEST_F(DigestAtTheDeadlineTest, WaitAfterTerminateKeepsItsFloorPastTheDeadline) {
  world_.processes.add(core([](auto& s) { s.exitDelayAfterTerminate = 250ms; }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::Terminated);
  // The digest used all 1200 ms, which leaves 0 ms. Once the terminate has been sent, the wait
  // still gets at least 300 ms, so an end after 250 ms is observed and reported as Terminated.
  EXPECT_EQ(waitTimeouts(), std::vector{300ms});
  EXPECT_EQ(world_.clock.elapsed(), 1200ms + 250ms);
}

TEST_F(DigestAtTheDeadlineTest, CoreThatIgnoresTerminateIsExitNotConfirmedAfterTheFloor) {
  world_.processes.add(core([](auto& s) { s.onTerminate = OnTerminate::Ignored; }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::ExitNotConfirmed);
  // The floor is also the limit here: the call overruns its 1200 ms budget by 300 ms and no more.
  EXPECT_EQ(world_.clock.elapsed(), 1200ms + 300ms);
}

TEST(DispositionWireWordTest, NamesEveryDisposition) {
  // The only word that does not follow the name of its enumerator, so it cannot be derived from
  // the name.
  EXPECT_EQ(dispositionWireWord(TerminationDisposition::Terminated), "reclaimed");
  EXPECT_EQ(dispositionWireWord(TerminationDisposition::NotFound), "notFound");
  EXPECT_EQ(dispositionWireWord(TerminationDisposition::NotOurCore), "notOurCore");
  EXPECT_EQ(dispositionWireWord(TerminationDisposition::Unverifiable), "unverifiable");
  EXPECT_EQ(dispositionWireWord(TerminationDisposition::ExitNotConfirmed), "exitNotConfirmed");
}

}  // namespace
}  // namespace tavrune::owner
