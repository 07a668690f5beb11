// What the core slot says about an answering port, with a real CoreSlot over fake processes.
#include "watchdog/assembled_watchdog.h"

#include <gtest/gtest.h>

#include "unit/service/owner/owner_test_support.h"

namespace tavrune::watchdog {
namespace {

using namespace std::chrono_literals;
using owner::SlotOwner;
using testing::FakeProcessSpec;

constexpr std::uint32_t kChildPid = 5000;

SlotOwner someOwner() {
  return SlotOwner{"session-abcdefgh",
                   owner::CoreIdentity{kChildPid, 133000000000000077ULL, R"(\\?\C:\core.exe)"},
                   {600, 133000000000000000ULL},
                   4};
}

class AssembledWatchdogSlotProbeTest : public ::testing::Test {
 protected:
  void install(FakeProcessSpec spec) {
    spec.pid = kChildPid;
    auto hold = slot_.lock();
    hold.installChild(owner::testsupport::childOf(world_.processes, std::move(spec)));
    hold.setOwner(someOwner());
  }

  testing::FakeThreads threads_{testing::FakeThreads::Mode::Inline};
  owner::testsupport::OwnerWorld world_{threads_};
  owner::CoreSlot slot_{world_.services};
  ServiceCoreSlotProbe probe_{slot_};
};

TEST_F(AssembledWatchdogSlotProbeTest, AnEmptySlotIsNoCoreAndItsOwnerRecordStays) {
  {
    auto hold = slot_.lock();
    hold.setOwner(someOwner());
  }
  EXPECT_EQ(probe_.inspect(), SlotVerdict::NoCore);
  auto hold = slot_.lock();
  EXPECT_EQ(hold.owner(), someOwner());
}

TEST_F(AssembledWatchdogSlotProbeTest, ARunningCoreStaysInTheSlot) {
  install({});
  EXPECT_EQ(probe_.inspect(), SlotVerdict::CoreRunning);
  auto hold = slot_.lock();
  EXPECT_TRUE(hold.hasChild());
  EXPECT_TRUE(hold.owner().has_value());
  EXPECT_FALSE(world_.processes.hasEnded(kChildPid));
}

TEST_F(AssembledWatchdogSlotProbeTest, ACoreWhoseStateCannotBeReadCountsAsRunning) {
  install({.pollErrors = {testing::otherProcessError()}});
  EXPECT_EQ(probe_.inspect(), SlotVerdict::CoreRunning);
  auto hold = slot_.lock();
  EXPECT_TRUE(hold.hasChild());
}

TEST_F(AssembledWatchdogSlotProbeTest, AnExitedCoreIsReleasedAndItsOwnerCleared) {
  install({.ended = true, .exitCode = 3});
  EXPECT_EQ(probe_.inspect(), SlotVerdict::CoreExitedReleased);
  {
    auto hold = slot_.lock();
    EXPECT_FALSE(hold.hasChild());
    EXPECT_FALSE(hold.owner().has_value());
  }
  EXPECT_EQ(probe_.inspect(), SlotVerdict::NoCore);
}

}  // namespace
}  // namespace tavrune::watchdog
