#include "service/owner/core_launch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "owner_test_support.h"

namespace tavrune::owner {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::FakeProcessSpec;
using testing::OnTerminate;
using testing::ProcessCallKind;

constexpr std::uint32_t kOwnerPid = 10;
constexpr std::uint64_t kOwnerStart = 133000000000000000ULL;
constexpr std::uint32_t kCorePid = 3131;
constexpr std::uint64_t kCoreStart = 133000000123456789ULL;
const std::string kPath = R"(C:\Tavrune\core.exe)";
const std::string kCanonical = R"(\\?\C:\Tavrune\core.exe)";

class LaunchTest : public ::testing::Test {
 protected:
  // Mirror threads use the fakes: they end before the fakes do.
  ~LaunchTest() override { threads_.joinAll(); }
  LaunchTest() {
    world_.processes.add({.pid = kOwnerPid, .startTime = kOwnerStart});
    world_.processes.addExecutable(kPath, testsupport::kAdmittedContents);
    held_ = std::move(world_.processes.holdExecutable(kPath)).value();
  }

  LaunchOutcome launch(nanoseconds timeLeft, std::uint64_t ownerStart = kOwnerStart) {
    return launchOwnedCore(world_.services, *held_,
                           LaunchRequest{.ownerPid = kOwnerPid,
                                         .ownerStartTime = ownerStart,
                                         .deadline = world_.clock.monotonicNow() + timeLeft,
                                         .path = kPath,
                                         .arg = "--config x",
                                         .canonicalPath = kCanonical});
  }
  std::size_t spawns() const { return world_.processes.count(ProcessCallKind::Spawn); }
  static std::string detail(const LaunchOutcome& outcome) {
    const auto* notLaunched = std::get_if<NotLaunched>(&outcome);
    return notLaunched ? notLaunched->detail : "(launched)";
  }

  testing::FakeThreads threads_;
  testsupport::OwnerWorld world_{threads_};
  std::unique_ptr<platform::HeldExecutable> held_;
};

TEST_F(LaunchTest, LaunchedCoreIsNamedAndMirrored) {
  world_.processes.queueSpawn(
      {.pid = kCorePid, .startTime = kCoreStart, .standardErrorReads = {std::string("ready\n")}});
  LaunchOutcome outcome = launch(2400ms);
  auto* launched = std::get_if<Launched>(&outcome);
  ASSERT_NE(launched, nullptr);
  EXPECT_EQ(launched->identity, (CoreIdentity{kCorePid, kCoreStart, kCanonical}));
  EXPECT_EQ(launched->child.pid(), kCorePid);
  EXPECT_FALSE(launched->child.hasStandardError());
  threads_.joinAll();
  EXPECT_EQ(threads_.names(), std::vector<std::string>{"core-stderr-mirror"});
  EXPECT_EQ(world_.log.lines(), std::vector<std::string>{"ready"});
  const auto spawnCalls = world_.processes.calls(ProcessCallKind::Spawn);
  ASSERT_EQ(spawnCalls.size(), 1u);
  EXPECT_EQ(spawnCalls[0].path, kPath);
  EXPECT_EQ(spawnCalls[0].arg, "--config x");
}

TEST_F(LaunchTest, RequesterThatIsNotAliveGetsNoProcess) {
  world_.processes.queueSpawn({.pid = kCorePid, .startTime = kCoreStart});
  // Another process now has the requester's id.
  EXPECT_EQ(detail(launch(2400ms, kOwnerStart + 1)), "requesterExitedBeforeSpawn");
  // A requester that cannot be examined is not known to be alive either.
  world_.processes.add(
      {.pid = kOwnerPid, .startTime = kOwnerStart, .openError = testing::accessDeniedError()});
  EXPECT_EQ(detail(launch(2400ms)), "requesterExitedBeforeSpawn");
  world_.processes.remove(kOwnerPid);
  EXPECT_EQ(detail(launch(2400ms)), "requesterExitedBeforeSpawn");
  EXPECT_EQ(spawns(), 0u);
}

TEST_F(LaunchTest, PassedDeadlineGetsNoProcess) {
  world_.processes.queueSpawn({.pid = kCorePid, .startTime = kCoreStart});
  EXPECT_EQ(detail(launch(0ns)), "deadlineExceededBeforeSpawn");
  EXPECT_EQ(detail(launch(-1ms)), "deadlineExceededBeforeSpawn");
  EXPECT_EQ(spawns(), 0u);
}

TEST_F(LaunchTest, SpawnFailureCarriesThePlatformText) {
  world_.processes.queueSpawnFailure(testing::fileNotFoundError());
  EXPECT_EQ(detail(launch(2400ms)), testing::fileNotFoundError().text);
  EXPECT_TRUE(threads_.names().empty());
}

struct UnnamedCase {
  const char* name;
  nanoseconds timeLeft;
  std::uint64_t effectiveBudget;
};

class UnnamedCoreTest : public LaunchTest, public ::testing::WithParamInterface<UnnamedCase> {};

TEST_P(UnnamedCoreTest, CoreThatEndsIsReleasedAsGone) {
  world_.processes.queueSpawn({.pid = kCorePid, .creationTimeError = testing::accessDeniedError()});
  const LaunchOutcome outcome = launch(GetParam().timeLeft);
  const auto* gone = std::get_if<IdentityUnavailableGone>(&outcome);
  ASSERT_NE(gone, nullptr) << detail(outcome);
  EXPECT_EQ(gone->record,
            (TerminationRecord{Accepted{}, ConfirmedExit{}, GetParam().effectiveBudget}));
  EXPECT_TRUE(world_.processes.hasEnded(kCorePid));
  EXPECT_TRUE(threads_.names().empty());
}

TEST_P(UnnamedCoreTest, CoreThatKeepsRunningIsHandedBack) {
  world_.processes.queueSpawn({.pid = kCorePid,
                               .creationTimeError = testing::accessDeniedError(),
                               .onTerminate = OnTerminate::Ignored});
  LaunchOutcome outcome = launch(GetParam().timeLeft);
  auto* running = std::get_if<IdentityUnavailableRunning>(&outcome);
  ASSERT_NE(running, nullptr) << detail(outcome);
  EXPECT_EQ(running->record,
            (TerminationRecord{Accepted{}, WaitTimeout{}, GetParam().effectiveBudget}));
  EXPECT_EQ(running->child.pid(), kCorePid);
  // No mirror: the reader is still with the child.
  EXPECT_TRUE(running->child.hasStandardError());
  EXPECT_TRUE(threads_.names().empty());
  const auto polls = world_.processes.times(ProcessCallKind::Poll);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back() - polls.front(), std::chrono::milliseconds(GetParam().effectiveBudget));
  for (std::size_t i = 1; i < polls.size(); ++i)
    EXPECT_EQ(polls[i] - polls[i - 1], 20ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnnamedCoreTest,
                         ::testing::Values(UnnamedCase{"ShortTimeLeftGetsTheFloor", 100ms, 300},
                                           UnnamedCase{"TimeLeftInBetween", 700ms, 700},
                                           UnnamedCase{"LongTimeLeftGetsTheCap", 2400ms, 1500}),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace tavrune::owner
