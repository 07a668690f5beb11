/*
 * Runs terminateVerifiedCore against fake processes, files and a fake clock, and checks the
 * disposition along with the calls made and the fake time spent. Terminate is called only once
 * start time, image path and file digest have all matched. A clear mismatch returns at once, while
 * a check that cannot be completed leads to waiting for the process until the deadline. The
 * fixtures differ in when the digest's thread body runs: at once, not at all, or with the clock
 * then moved to the deadline.
 */
#include "service/owner/verified_termination.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "owner_test_support.h"

namespace tavrune::owner {
namespace {

using namespace std::chrono_literals;
using testing::FakeProcessSpec;
using testing::FakeThreads;
using testing::OnTerminate;
using testing::ProcessCallKind;
using testsupport::OwnerWorld;

constexpr std::uint32_t kVerifiedPid = 4242;
constexpr std::uint64_t kVerifiedStart = 133852863090420000ULL;
const std::string kImage = R"(C:\Tavrune\core.exe)";
const CoreIdentity kIdentity{kVerifiedPid, kVerifiedStart, R"(\\?\C:\TAVRUNE\Core.exe)"};

// Without an adjustment the process matches kIdentity in id, start time and path; adjust then
// changes just what a test is about.
FakeProcessSpec core(std::function<void(FakeProcessSpec&)> adjust = {}) {
  FakeProcessSpec spec{.pid = kVerifiedPid, .startTime = kVerifiedStart, .imagePath = kImage};
  if (adjust) adjust(spec);
  return spec;
}

class VerifiedTerminationTest : public ::testing::Test {
 protected:
  explicit VerifiedTerminationTest(platform::ThreadLauncher& threads) : world_(threads) {
    // Gives the image the admitted contents, so the digest matches unless a test replaces them.
    world_.files.setContents(kImage, testsupport::kAdmittedContents);
  }
  VerifiedTerminationTest() : VerifiedTerminationTest(inline_) {}

  TerminationDisposition run(std::chrono::nanoseconds budget) {
    return terminateVerifiedCore(world_.services, kIdentity, budget);
  }
  // Counts attempts: a terminate that is refused or ignored is included.
  std::size_t terminations() const { return world_.processes.count(ProcessCallKind::Terminate); }
  // Timeouts as they were asked for, in call order; the time really spent is read from the clock.
  std::vector<std::chrono::milliseconds> waitTimeouts() const {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& c : world_.processes.calls(ProcessCallKind::Wait))
      out.push_back(c.timeout);
    return out;
  }

  FakeThreads inline_{FakeThreads::Mode::Inline};
  OwnerWorld world_;
};

TEST_F(VerifiedTerminationTest, AdmittedCoreIsTerminatedAndItsEndObserved) {
  world_.processes.add(core([](auto& s) { s.exitDelayAfterTerminate = 40ms; }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::Terminated);
  EXPECT_EQ(terminations(), 1u);
  // The checks took no fake time, so the wait is given the whole budget, yet it returns after the
  // 40 ms the process needs to end.
  EXPECT_EQ(waitTimeouts(), std::vector{1200ms});
  EXPECT_EQ(world_.clock.elapsed(), 40ms);
  EXPECT_TRUE(world_.processes.hasEnded(kVerifiedPid));
  const auto opens = world_.processes.calls(ProcessCallKind::Open);
  ASSERT_EQ(opens.size(), 1u);
  // All three rights are asked for in one open; when that succeeds there is no second one.
  EXPECT_EQ(opens[0].access, platform::ProcessAccess::Synchronize |
                                 platform::ProcessAccess::QueryLimitedInformation |
                                 platform::ProcessAccess::Terminate);
}

TEST_F(VerifiedTerminationTest, WaitAfterTerminateIsCappedAt1500ms) {
  world_.processes.add(core([](auto& s) { s.onTerminate = OnTerminate::Ignored; }));
  // With 10 s left the wait is still cut to 1500 ms. Terminate was called but no end was seen,
  // hence ExitNotConfirmed and not Unverifiable.
  EXPECT_EQ(run(10s), TerminationDisposition::ExitNotConfirmed);
  EXPECT_EQ(terminations(), 1u);
  EXPECT_EQ(waitTimeouts(), std::vector{1500ms});
}

TEST_F(VerifiedTerminationTest, MissingProcessIsNotFoundAtOnce) {
  EXPECT_EQ(run(1200ms), TerminationDisposition::NotFound);
  // Both opens, then the liveness check's own.
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Open), 3u);
  EXPECT_EQ(world_.clock.elapsed(), 0ns);
}

TEST_F(VerifiedTerminationTest, ProcessThatCannotBeOpenedAtAllIsUnverifiable) {
  // A refused open proves nothing about the process, unlike a missing one, and leaves no handle to
  // wait on, so the answer comes at once.
  world_.processes.add(core([](auto& s) { s.openError = testing::accessDeniedError(); }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::Unverifiable);
  EXPECT_EQ(terminations(), 0u);
  EXPECT_EQ(world_.clock.elapsed(), 0ns);
}

TEST_F(VerifiedTerminationTest, ReusedIdIsNotFoundAndLeftAlone) {
  // A different start time means that the id now belongs to another process and the verified one
  // is gone, so this counts as NotFound and the new owner keeps running.
  world_.processes.add(core([](auto& s) { s.startTime = kVerifiedStart + 10; }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::NotFound);
  EXPECT_EQ(terminations(), 0u);
  EXPECT_TRUE(waitTimeouts().empty());
  EXPECT_FALSE(world_.processes.hasEnded(kVerifiedPid));
}

TEST_F(VerifiedTerminationTest, OtherExecutableIsNotOurCoreWithoutWaiting) {
  // A readable path that differs is proof, not doubt, so there is nothing to wait for.
  world_.processes.add(core([](auto& s) { s.imagePath = std::string(R"(C:\Tavrune\other.exe)"); }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::NotOurCore);
  EXPECT_EQ(terminations(), 0u);
  EXPECT_TRUE(waitTimeouts().empty());
  EXPECT_EQ(world_.clock.elapsed(), 0ns);
}

TEST_F(VerifiedTerminationTest, MatchingPathWithOtherDigestIsNotOurCoreWithoutWaiting) {
  // The path still matches; only the digest can tell this file from the admitted core.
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
  // Applied to the process before it is added; may be empty.
  std::function<void(FakeProcessSpec&)> adjust;
  // Changes the rest of the world just before the run; may be empty.
  std::function<void(OwnerWorld&)> prepare;
};

class WaitingStepTest : public VerifiedTerminationTest,
                        public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(WaitingStepTest, RunningProcessIsUnverifiableAtTheDeadline) {
  world_.processes.add(core(GetParam().adjust));
  if (GetParam().prepare) GetParam().prepare(world_);
  EXPECT_EQ(run(1200ms), TerminationDisposition::Unverifiable);
  EXPECT_EQ(terminations(), 0u);
  // One wait with the full budget, as the failed check itself took no fake time.
  EXPECT_EQ(waitTimeouts(), std::vector{1200ms});
  EXPECT_EQ(world_.clock.elapsed(), 1200ms);
}

TEST_P(WaitingStepTest, ProcessEndingMeanwhileIsNotFound) {
  world_.processes.add(core([&](FakeProcessSpec& s) {
    // The test for empty is needed because calling an empty std::function throws.
    if (GetParam().adjust) GetParam().adjust(s);
    s.endsAfter = 700ms;
  }));
  if (GetParam().prepare) GetParam().prepare(world_);
  // Once the process has ended it no longer matters that it could not be verified, so the wait
  // stops at 700 ms and the answer changes from Unverifiable to NotFound.
  EXPECT_EQ(run(1200ms), TerminationDisposition::NotFound);
  EXPECT_EQ(terminations(), 0u);
  EXPECT_EQ(world_.clock.elapsed(), 700ms);
}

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
                      // The path matches but the file cannot be opened, so no digest can be had.
                      // That is doubt, not a mismatch, and so it waits.
                      w.files.injectFailure(testing::FakeFileSystem::Op::OpenRead,
                                            testing::FakeFileSystem::notFound());
                    }},
        WaitingCase{"CreationTimeChangedBeforeTerminate",
                    [](auto& s) {
                      // The first read passes the identity check. The second, taken before
                      // terminating, is off by one, and that alone must hold the terminate back.
                      s.creationTimeReads = {Result<std::uint64_t>(kVerifiedStart),
                                             Result<std::uint64_t>(kVerifiedStart + 1)};
                    },
                    {}},
        WaitingCase{"CreationTimeUnreadableBeforeTerminate",
                    [](auto& s) {
                      // Here the second read fails; an unreadable start time is treated like a
                      // changed one.
                      s.creationTimeReads = {Result<std::uint64_t>(kVerifiedStart),
                                             Result<std::uint64_t>(testing::otherProcessError())};
                    },
                    {}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(VerifiedTerminationTest, QueryOnlyOpenFollowsARefusedTerminateRight) {
  world_.processes.add(core([](auto& s) { s.terminateRightError = testing::accessDeniedError(); }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::Unverifiable);
  const auto opens = world_.processes.calls(ProcessCallKind::Open);
  // The first open is refused because of the terminate right; the second leaves that right out, so
  // the process can still be queried and waited for.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].access, platform::ProcessAccess::Synchronize |
                                 platform::ProcessAccess::QueryLimitedInformation);
  // Without the terminate right the image path is not even looked at.
  EXPECT_EQ(world_.processes.count(ProcessCallKind::ImagePath), 0u);
}

TEST_F(VerifiedTerminationTest, RefusedTerminateWaitsUntilTheDeadline) {
  world_.processes.add(core([](auto& s) {
    // The attempt has been made, so a process still running at the deadline is ExitNotConfirmed,
    // where one never attempted would be Unverifiable.
    s.onTerminate = OnTerminate::Refused;
    s.terminateError = testing::otherProcessError();
  }));
  EXPECT_EQ(run(800ms), TerminationDisposition::ExitNotConfirmed);
  EXPECT_EQ(terminations(), 1u);
  EXPECT_EQ(waitTimeouts(), std::vector{800ms});
}

TEST_F(VerifiedTerminationTest, RefusedTerminateOfAProcessThatEndsIsNotFound) {
  world_.processes.add(core([](auto& s) {
    s.onTerminate = OnTerminate::Refused;
    // The process ends by itself after the refusal. The refused call did not end it, so the result
    // is NotFound and not Terminated.
    s.endsAfter = 100ms;
  }));
  EXPECT_EQ(run(800ms), TerminationDisposition::NotFound);
  EXPECT_EQ(world_.clock.elapsed(), 100ms);
}

class DigestNeverReadyTest : public VerifiedTerminationTest {
 protected:
  DigestNeverReadyTest() : VerifiedTerminationTest(deferred_) {}
  // Launched bodies are held back, so the digest result does not arrive in time.
  FakeThreads deferred_{FakeThreads::Mode::Deferred};
};

TEST_F(DigestNeverReadyTest, DigestOutOfTimeLeadsToTheWaitingStep) {
  world_.processes.add(core());
  EXPECT_EQ(run(1200ms), TerminationDisposition::Unverifiable);
  EXPECT_EQ(terminations(), 0u);
  // Waiting for the digest and waiting for the process share one deadline; the total is 1200 ms,
  // not twice that.
  EXPECT_EQ(world_.clock.elapsed(), 1200ms);
}

TEST_F(DigestNeverReadyTest, ZeroBudgetIsUnverifiableAndNeverTerminates) {
  world_.processes.add(core());
  EXPECT_EQ(run(0ns), TerminationDisposition::Unverifiable);
  EXPECT_EQ(terminations(), 0u);
  // Even with no time left there is one wait of 0 ms, which polls whether the process has ended.
  EXPECT_EQ(waitTimeouts(), std::vector{0ms});
  EXPECT_EQ(world_.clock.elapsed(), 0ns);
}

TEST_F(DigestNeverReadyTest, ZeroBudgetOnAnEndedProcessIsNotFound) {
  // With the same zero budget, an ended process is told apart from a running one.
  world_.processes.add(core([](auto& s) { s.ended = true; }));
  EXPECT_EQ(run(0ns), TerminationDisposition::NotFound);
  EXPECT_EQ(terminations(), 0u);
}

class DigestAtTheDeadlineTest : public VerifiedTerminationTest {
 protected:
  // Runs each body at once, then moves the clock on by 1200 ms: a digest that is ready exactly
  // when its time has run out.
  DigestAtTheDeadlineTest() : VerifiedTerminationTest(slow_) {
    // Set in the constructor body, when both slow_ and world_ exist.
    slow_.afterEachBody([this] { world_.clock.advance(1200ms); });
  }
  FakeThreads slow_{FakeThreads::Mode::Inline};
};

TEST_F(DigestAtTheDeadlineTest, WaitAfterTerminateKeepsItsFloorPastTheDeadline) {
  world_.processes.add(core([](auto& s) { s.exitDelayAfterTerminate = 250ms; }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::Terminated);
  // The digest is ready at 1200 ms, which leaves nothing of the budget, but the wait after
  // terminate gets at least 300 ms. The process needs 250 ms and so is still seen to end.
  EXPECT_EQ(waitTimeouts(), std::vector{300ms});
  EXPECT_EQ(world_.clock.elapsed(), 1200ms + 250ms);
}

TEST_F(DigestAtTheDeadlineTest, CoreThatIgnoresTerminateIsExitNotConfirmedAfterTheFloor) {
  world_.processes.add(core([](auto& s) { s.onTerminate = OnTerminate::Ignored; }));
  EXPECT_EQ(run(1200ms), TerminationDisposition::ExitNotConfirmed);
  // The floor is also the limit: the call may overrun its budget by 300 ms here, and no more.
  EXPECT_EQ(world_.clock.elapsed(), 1200ms + 300ms);
}

TEST(DispositionWireWordTest, NamesEveryDisposition) {
  // The one wire word that differs from its enumerator's name.
  EXPECT_EQ(dispositionWireWord(TerminationDisposition::Terminated), "reclaimed");
  EXPECT_EQ(dispositionWireWord(TerminationDisposition::NotFound), "notFound");
  EXPECT_EQ(dispositionWireWord(TerminationDisposition::NotOurCore), "notOurCore");
  EXPECT_EQ(dispositionWireWord(TerminationDisposition::Unverifiable), "unverifiable");
  EXPECT_EQ(dispositionWireWord(TerminationDisposition::ExitNotConfirmed), "exitNotConfirmed");
}

}  // namespace
}  // namespace tavrune::owner
