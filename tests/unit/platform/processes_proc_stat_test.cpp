// Start times from /proc: the parsing of the two files and the conversion into creation-time
// units.
#include "platform/posix/proc_stat.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrune::platform::posix {
namespace {

// Fields 3 to 21 of a real stat line, then starttime (22) and what follows it.
std::string statLine(const std::string& name, const std::string& startTime) {
  // The name goes in unescaped, so it may hold spaces and parentheses, the characters that
  // otherwise separate the fields.
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + startTime +
         " 12345678 300 18446744073709551615 1 1 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcStat, StartTicksAreCountedFromTheLastParenthesis) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> ticks;
  };
  // In the second case, counting from the first parenthesis would take in five extra words and
  // land on field 17, a 0, where 55 is expected. The refused cases are a sign, a letter after the
  // digits, a line that ends before field 22 with and without its line break, a name without
  // parentheses, and empty text.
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
  // The last line counts even without a line break, and "xbtime" must not match because the key
  // has to start its line. A missing number or "17x" gives no value, not a 17 cut from the front.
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
  // The 11644473600 seconds from 1601 to 1970, in units of 100 ns.
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
  struct Case {
    std::uint64_t boot;
    std::uint64_t ticks;
    std::uint64_t perSecond;
    std::uint64_t expected;
  };
  // In the second case 12345 ticks at 100 per second are 123.45 s, or 1234500000 units. In the
  // last, 10^13 ticks times 10^7 would be 10^20, beyond 64 bits, although the result of 10^18
  // fits. Whole seconds therefore have to be converted apart from the rest.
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

TEST(ProcStat, BootSecondsAreTheWholeSecondsBetweenTheClocksWhenBothBoundsAgree) {
  constexpr std::int64_t kSecond = 1000000000;
  struct Case {
    const char* name;
    std::int64_t before;
    std::int64_t boot;
    std::int64_t after;
    std::optional<std::uint64_t> expected;
  };
  // The boot time is worked out once from each system clock reading and both must give the same
  // second. In the first case the differences are 1699999995 s plus 300 ns and plus 800 ns, so
  // they agree. In the third they are 1699999999 and 1700000000, so there is no answer. The fourth
  // pair agrees on the second, but its readings run backwards and are refused.
  const std::vector<Case> cases = {
      {"inside one second", 1700000000 * kSecond + 400, 5 * kSecond + 100,
       1700000000 * kSecond + 900, 1699999995},
      {"the difference exactly on a second", 1700000000 * kSecond, 0, 1700000000 * kSecond,
       1700000000},
      {"the bounds one nanosecond apart across a second", 1700000000 * kSecond - 1, 0,
       1700000000 * kSecond, std::nullopt},
      {"the system clock stepped back between the readings", 1700000000 * kSecond + 5, 0,
       1700000000 * kSecond + 4, std::nullopt},
      {"the system clock before the boot clock", 4 * kSecond, 5 * kSecond, 4 * kSecond,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bootSecondsBetween(c.before, c.boot, c.after), c.expected) << c.name;
  }
}

TEST(ProcStat, BootSecondsFromTheClocksEqualTheBtimeLineOfThisSystem) {
  int compared = 0;
  // The file and the clocks are read anew in every round, close together, so one reading at the
  // edge of a second does not decide the test.
  for (int round = 0; round < 50; ++round) {
    std::ifstream file("/proc/stat");
    std::stringstream text;
    text << file.rdbuf();
    const auto fromFile = parseBootSeconds(text.str());
    ASSERT_TRUE(fromFile.has_value());
    const auto fromClocks = bootSecondsFromClocks();
    if (!fromClocks) continue;  // a reading at a second's edge: no answer is a valid one
    EXPECT_EQ(*fromClocks, *fromFile);
    ++compared;
  }
  // Rounds without an answer are skipped, so without this check the test could pass having
  // compared nothing.
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace tavrune::platform::posix
