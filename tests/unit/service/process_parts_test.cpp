#include "service/assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process_info.h"
#include "platform/system.h"

namespace tavrune::service {
namespace {

TEST(ProcessParts, EveryCallGivesTheSameProcessWideRecords) {
  ProcessParts& first = processParts();
  ProcessParts& second = processParts();

  EXPECT_EQ(&first, &second);
  EXPECT_EQ(&first.helperLog, &second.helperLog);
  EXPECT_EQ(&first.sink, &second.sink);
  EXPECT_EQ(&first.serviceLog, &second.serviceLog);
  EXPECT_EQ(&first.watchdogLog, &second.watchdogLog);

  first.sink.write("[helper] seen by every caller");
  const std::vector<std::string> entries = second.sink.snapshot();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "[helper] seen by every caller\n"),
            entries.end());
}

TEST(ProcessParts, TheCoresLogLinesReachTheSinkThatLogsServes) {
  ProcessParts& parts = processParts();
  parts.coreServices.log("[ipc-out] [w4b] written by the core's logic");
  const std::vector<std::string> entries = parts.sink.snapshot();
  EXPECT_NE(
      std::find(entries.begin(), entries.end(), "[ipc-out] [w4b] written by the core's logic\n"),
      entries.end());
}

TEST(ProcessParts, ProcessEpochUsesThisProcessAndTheSystemClock) {
  const platform::SystemTime before = platform::realSystem().clock.systemNow();
  const std::uint64_t epoch = processParts().bootEpoch.value();
  EXPECT_EQ(processParts().bootEpoch.value(), epoch);
  EXPECT_EQ(epoch % 4, 0U);

  // Undo the pid to get the time of first use back (up to the masked bits); it lies after
  // 2020-01-01 and no later than now (it may be earlier than `before` if another test used it).
  const std::uint64_t pidBits = (std::uint64_t{platform::currentProcessId()} << 32);
  const std::uint64_t nanos = (epoch ^ pidBits) & 0x7FFF'FFFF'FFFF'FFFCULL;
  const std::uint64_t nowNanos = (before.ticksSince1601 - platform::kUnixEpochAsFileTime) * 100;
  EXPECT_GT(nanos, 1577836800ULL * 1'000'000'000ULL);
  EXPECT_LE(nanos, nowNanos + 60ULL * 1'000'000'000ULL);
}

}  // namespace
}  // namespace tavrune::service
