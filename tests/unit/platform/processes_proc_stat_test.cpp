// Start times from /proc: the parsing of the two files and the conversion into creation-time
// units.
#include "platform/posix/proc_stat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrune::platform::posix {
namespace {

// Fields 3 to 21 of a real stat line, then starttime (22) and what follows it.
std::string statLine(const std::string& name, const std::string& startTime) {
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + startTime +
         " 12345678 300 18446744073709551615 1 1 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcStat, StartTicksAreCountedFromTheLastParenthesis) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> ticks;
  };
  const std::vector<Case> cases = {
      {statLine("testcore", "987654"), 987654},
      {statLine("a) S 1 2 3 (b", "55"), 55},  // a name that looks like fields
      {statLine("two words) )", "7"), 7},
      {statLine("", "0"), 0},
      {statLine("x", "-3"), std::nullopt},
      {statLine("x", "12a"), std::nullopt},
      {"4242 (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0\n", std::nullopt},
      {"4242 (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0", std::nullopt},
      {"4242 x S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 99 1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseStartTicks(c.line), c.ticks);
  }
}

TEST(ProcStat, BootSecondsComeFromTheBtimeLine) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"cpu  1 2 3\nintr 5 6\nctxt 9\nbtime 1700000000\nprocesses 77\n", 1700000000},
      {"cpu  1 2 3\nbtime 1700000001", 1700000001},
      {"xbtime 5\nbtime 6\n", 6},
      {"cpu  1 2 3\nprocesses 77\n", std::nullopt},
      {"btime \n", std::nullopt},
      {"btime 17x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseBootSeconds(c.text), c.seconds);
  }
}

TEST(ProcStat, StartTimeIsOneHundredNanosecondUnitsSince1601) {
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
  struct Case {
    std::uint64_t boot;
    std::uint64_t ticks;
    std::uint64_t perSecond;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {0, 0, 100, kUnixEpoch},
      {1700000000, 12345, 100, kUnixEpoch + 17000000000000000ULL + 1234500000ULL},
      // 1/300 s is not a whole number of units: truncated.
      {0, 1, 300, kUnixEpoch + 33333},
      {0, 301, 300, kUnixEpoch + 10033333},
      // Ticks whose product with 10^7 would not fit 64 bits.
      {0, 10000000000000ULL, 100, kUnixEpoch + 1000000000000000000ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(fileTimeFromBoot(c.boot, c.ticks, c.perSecond), c.expected);
  }
}

}  // namespace
}  // namespace tavrune::platform::posix
