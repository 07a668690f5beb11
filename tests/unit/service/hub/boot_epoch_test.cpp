/*
 * Checks a number computed from the system time and a process id, and the object that keeps it.
 * computeBootEpoch depends on these two values alone, so its results can be compared with fixed
 * numbers. BootEpoch reads its clock and pid source on the first call of value and returns the
 * same number from then on, also when several threads make that first call together.
 */
#include "service/hub/boot_epoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "fakes/fake_clock.h"

namespace tavrune::hub {
namespace {

using platform::kUnixEpochAsFileTime;
using platform::SystemTime;

struct EpochCase {
  const char* name;
  std::uint64_t ticks;
  std::uint32_t pid;
  std::uint64_t epoch;
};

TEST(BootEpochTest, ComputesNanosSince1970XorShiftedPidMasked) {
  // Ticks are 100 ns. The nanoseconds since 1970 are XORed with the pid shifted left by 32, so at
  // exactly 1970 pid 7 gives 7 * 2^32 = 30064771072. Earlier times count as 0 rather than
  // wrapping.
  const std::vector<EpochCase> cases = {
      // 2025-03-01T07:05:09.042Z is 1740812709042000000 ns after 1970.
      {"a 2025 time", 133852863090420000ULL, 0, 1740812709042000000ULL},
      {"a 2025 time and a pid", 133852863090420000ULL, 0x12345, 1741125773503172736ULL},
      {"exactly 1970", kUnixEpochAsFileTime, 7, 7ULL << 32},
      {"one tick before 1970 counts as 0", kUnixEpochAsFileTime - 1, 7, 7ULL << 32},
      {"1601 counts as 0", 0, 0, 0},
      // (2^64 - 1 - 116444736000000000) * 100 mod 2^64 = 6802270473709551516; the pid's top bit
      // lands on bit 63 and is cleared.
      {"latest time, largest pid", std::numeric_limits<std::uint64_t>::max(), 0xFFFFFFFFU,
       2421101564876160924ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t epoch = computeBootEpoch(SystemTime{c.ticks}, c.pid);
    EXPECT_EQ(epoch, c.epoch);
    // 100 is a multiple of 4 and the pid starts at bit 32, so the two lowest bits are 0, even
    // after the product wraps at 2^64.
    EXPECT_EQ(epoch % 4, 0U);
    EXPECT_LT(epoch, 1ULL << 63);
  }
}

TEST(BootEpochTest, AnotherProcessIdOrStartTimeGivesAnotherValue) {
  const SystemTime now{133852863090420000ULL};
  const std::uint64_t epoch = computeBootEpoch(now, 4242);
  EXPECT_NE(computeBootEpoch(now, 4243), epoch);
  EXPECT_NE(computeBootEpoch(SystemTime{now.ticksSince1601 + 1}, 4242), epoch);
  EXPECT_NE(computeBootEpoch(SystemTime{now.ticksSince1601 + 10'000'000}, 4242), epoch);
}

TEST(BootEpochTest, IsComputedOnFirstUseAndNeverChanges) {
  testing::FakeClock clock;
  std::atomic<int> pidReads{0};
  std::uint32_t pid = 1000;
  const BootEpoch epoch(clock, [&] {
    ++pidReads;
    return pid;
  });
  clock.advance(std::chrono::seconds(5));  // before the first use: this time counts
  const SystemTime firstUse = clock.systemNow();

  const std::uint64_t first = epoch.value();
  EXPECT_EQ(first, computeBootEpoch(firstUse, 1000));
  clock.advance(std::chrono::hours(1));
  // With the clock moved on as well, a second computation would give another number.
  pid = 2000;
  EXPECT_EQ(epoch.value(), first);
  EXPECT_EQ(pidReads.load(), 1);
}

TEST(BootEpochTest, ConcurrentFirstUsersSeeOneValue) {
  testing::FakeClock clock;
  std::atomic<int> pidReads{0};
  std::atomic<std::uint32_t> nextPid{1};
  // Each read of the pid would give a new value, so two computations would disagree.
  const BootEpoch epoch(clock, [&] {
    ++pidReads;
    return nextPid.fetch_add(1);
  });

  constexpr int kThreads = 16;
  std::vector<std::uint64_t> seen(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds the threads back so that their first calls fall close together.
      while (!go.load())
        std::this_thread::yield();
      seen[static_cast<std::size_t>(i)] = epoch.value();
    });
  }
  go = true;
  for (auto& t : threads)
    t.join();

  EXPECT_EQ(pidReads.load(), 1);
  for (const auto value : seen)
    EXPECT_EQ(value, seen.front());
  EXPECT_EQ(seen.front(), computeBootEpoch(clock.systemNow(), 1));
}

}  // namespace
}  // namespace tavrune::hub
