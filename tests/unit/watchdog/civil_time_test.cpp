/*
 * Checks the conversion from calendar dates and UTC timestamps to day counts and milliseconds
 * since 1970, without touching a clock or a time zone. Dates go through daysFromCivil() and
 * timestamps through parseSetAt(); both give an optional that is empty when the input is refused.
 * Results are turned into decimal text before they are compared, so a refusal and a number share
 * one form. Besides ordinary dates, the cases fix which malformed or oversized inputs are
 * tolerated, and that results stay exact at the ends of the 64-bit year range.
 */
#include "watchdog/civil_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tavrune::watchdog {
namespace {

// Writes the number in decimal, or "none" for an empty optional. Digits are taken from the right
// and put in front: -12 gives 2, then 1, and the sign goes on last.
std::string text(const std::optional<WideInt>& value) {
  if (!value) return "none";
  WideInt v = *value;
  const bool negative = v < 0;
  std::string digits;
  // The body runs once even for zero, which therefore gives "0" and not an empty string.
  do {
    const auto digit = static_cast<int>(v % 10);
    // The remainder of a negative value is zero or negative in C++, so the digit is negated.
    // Negating the whole value first would overflow for the smallest one.
    digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
    v /= 10;
  } while (v != 0);
  return negative ? "-" + digits : digits;
}

constexpr std::int64_t kMs = 1000;

TEST(DaysFromCivil, CountsDaysFromTheUnixEpoch) {
  struct Case {
    std::int64_t y;
    std::uint32_t m, d;
    const char* expected;
  };
  // Neighbouring rows check each other: year 0 and year -400 differ by 865565 - 719468 = 146097
  // days, one full Gregorian cycle. February 30 of 2024 is February 1 (19754) plus 29 days, hence
  // 19783.
  const Case cases[] = {
      {1970, 1, 1, "0"},
      {1969, 12, 31, "-1"},
      {2000, 3, 1, "11017"},
      {2024, 3, 1, "19783"},
      // Leap day, and the non-leap turn of the century.
      {2024, 2, 29, "19782"},
      {2100, 3, 1, "47541"},
      {2100, 2, 28, "47540"},
      // The day is not checked against the month: February 30 of a leap year is March 1.
      {2024, 2, 30, "19783"},
      {2023, 2, 31, "19419"},  // 2023-03-03
      {0, 3, 1, "-719468"},
      {-400, 3, 1, "-865565"},
      {-1, 12, 31, "-719529"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    EXPECT_EQ(text(daysFromCivil(c.y, c.m, c.d)), c.expected);
  }
}

TEST(DaysFromCivil, RefusesMonthsAndDaysOutOfRange) {
  EXPECT_EQ(text(daysFromCivil(2024, 0, 1)), "none");
  EXPECT_EQ(text(daysFromCivil(2024, 13, 1)), "none");
  EXPECT_EQ(text(daysFromCivil(2024, 1, 0)), "none");
  EXPECT_EQ(text(daysFromCivil(2024, 1, 32)), "none");
  // The upper limits themselves, month 12 and day 31, are still accepted: March 1 (19783) plus 305
  // days.
  EXPECT_EQ(text(daysFromCivil(2024, 12, 31)), "20088");
}

TEST(DaysFromCivil, ExtremeYearsDoNotOverflow) {
  // 400 Gregorian years are 146097 days, at both ends of the year range.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const auto high = daysFromCivil(kMax, 6, 1);
  const auto lower = daysFromCivil(kMax - 400, 6, 1);
  ASSERT_TRUE(high && lower);
  // The absolute counts are awkward to state by hand, so the distance over one 400-year cycle is
  // checked instead.
  EXPECT_EQ(text(*high - *lower), "146097");
  // January matters at this end: a calculation that counts January to the preceding year would
  // step below the smallest 64-bit value.
  const auto low = daysFromCivil(kMin, 1, 1);
  const auto above = daysFromCivil(kMin + 400, 1, 1);
  ASSERT_TRUE(low && above);
  EXPECT_EQ(text(*above - *low), "146097");
}

TEST(ParseSetAt, ReadsUtcTimesToMilliseconds) {
  struct Case {
    const char* in;
    std::optional<WideInt> expected;
  };
  // The fraction is checked up to its third character: ".123xyz" yields 123, while ".1x9" is
  // refused because the stray letter comes earlier. Seconds are accepted up to 4294967295, the
  // largest unsigned 32-bit value, and refused one above it.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", WideInt{0}},
      {"2030-01-01T00:00:00Z", WideInt{1893456000} * kMs},
      {"2025-03-01T07:05:09.042Z", WideInt{1740812709} * kMs + 42},
      // One fraction digit is tenths; digits past the third are ignored, not rounded.
      {"2030-01-01T00:00:00.5Z", WideInt{1893456000} * kMs + 500},
      {"2030-01-01T00:00:00.123456Z", WideInt{1893456000} * kMs + 123},
      {"2030-01-01T00:00:00.999999Z", WideInt{1893456000} * kMs + 999},
      {"2030-01-01T00:00:00.1x9Z", std::nullopt},
      {"2030-01-01T00:00:00.123xyzZ", WideInt{1893456000} * kMs + 123},
      {"2030-01-01T00:00:00.Z", WideInt{1893456000} * kMs},
      // Optional "+" signs and leading zeros.
      {"+2030-+01-+01T+00:+00:+00Z", WideInt{1893456000} * kMs},
      {"02030-001-01T00:00:00Z", WideInt{1893456000} * kMs},
      // Hours, minutes and seconds are not range-checked.
      {"2030-01-01T48:00:00Z", WideInt{1893456000 + 2 * 86400} * kMs},
      {"1970-01-01T00:00:4294967295Z", WideInt{4294967295} * kMs},
      {"1970-01-01T00:00:4294967296Z", std::nullopt},
      // Forms that are refused.
      {"2030-01-01T00:00:00", std::nullopt},
      {"2030-01-01T00:00:00z", std::nullopt},
      {"2030-01-01 00:00:00Z", std::nullopt},
      {"2030-01-01T00:00Z", std::nullopt},
      {"2030-01-01T00:00:00:00Z", std::nullopt},
      {"2030-01T00:00:00Z", std::nullopt},
      {"-2030-01-01T00:00:00Z", std::nullopt},
      {"2030-01-01-01T00:00:00Z", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-01-32T00:00:00Z", std::nullopt},
      {"2030-01-00T00:00:00Z", std::nullopt},
      {"2030-01-01T-1:00:00Z", std::nullopt},
      {"2030-01-01T00:00: 0Z", std::nullopt},
      {"2030-+-01T00:00:00Z", std::nullopt},
      {"Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text(parseSetAt(c.in)), text(c.expected));
  }
}

TEST(ParseSetAt, AnImpossibleDateCountsFromTheMonthsStart) {
  // February 30 of 2024 is March 1; the hours, minutes and seconds beyond their ranges add up.
  const auto parsed = parseSetAt("2024-02-30T25:61:61.5Z");
  const auto march1 = parseSetAt("2024-03-01T00:00:00Z");
  ASSERT_TRUE(parsed && march1);
  EXPECT_EQ(text(*march1), text(WideInt{1709251200} * kMs));
  // 90000 + 3660 + 61 = 93721 seconds, so with the half second the distance is 93721500 ms.
  EXPECT_EQ(text(*parsed - *march1), text(WideInt{(25 * 3600 + 61 * 60 + 61) * kMs + 500}));
}

TEST(ParseSetAt, HugeYearsStayExact) {
  const auto far = parseSetAt("9223372036854775807-01-01T00:00:00Z");
  const auto before = parseSetAt("9223372036854775407-01-01T00:00:00Z");
  ASSERT_TRUE(far && before);
  // The two years lie 400 apart. Their millisecond counts are far beyond 64 bits, so rounding or
  // wrapping on the way would spoil this difference.
  EXPECT_EQ(text(*far - *before), text(WideInt{146097} * 86400 * kMs));
  // One more than the largest signed 64-bit year is refused, not wrapped to a negative year.
  EXPECT_EQ(text(parseSetAt("9223372036854775808-01-01T00:00:00Z")), "none");
}

}  // namespace
}  // namespace tavrune::watchdog
