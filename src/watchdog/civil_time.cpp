/*
 * Parses the marker's UTC timestamp strictly and turns it into milliseconds since 1970. The text
 * is cut into date, time and fraction, the numbers are read with overflow checks, and the date
 * goes through a day count based on 400-year eras. Whatever does not fit the form gives nothing.
 */
#include "watchdog/civil_time.h"

#include <limits>
#include <vector>

namespace tavrune::watchdog {
namespace {

// Keeps empty parts, so "a--b" gives three. A year with a minus sign thus yields four date parts
// and is refused by the count check.
std::vector<std::string_view> splitAll(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto pos = text.find(separator);
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    text.remove_prefix(pos + 1);
  }
}

// Decimal digits after an optional "+", at most `max`.
template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<T>(c - '0');
    // Tests before multiplying, so value never overflows. For 32 bits, 429496729 may still take
    // the digit 5 but not 6.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace

std::optional<WideInt> daysFromCivil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  WideInt y = year;
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before.
  if (month <= 2) y -= 1;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1 and year
  // of era 399, not era 0 and -1.
  const WideInt era = (y >= 0 ? y : y - 399) / 400;
  const WideInt yoe = y - era * 400;
  const WideInt shifted = month <= 2 ? month + 9 : month - 3;
  // March is month 0 here. April 1 gives (153 + 2) / 5 = 31, the length of March.
  const WideInt doy = (153 * shifted + 2) / 5 + day - 1;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 to 1970-01-01. For
  // 2024-03-01: 730485 + 8760 + 6 - 0 + 0 - 719468 = 19783.
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

std::optional<WideInt> parseSetAt(std::string_view text) {
  if (text.empty() || text.back() != 'Z') return std::nullopt;
  text.remove_suffix(1);
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view date = text.substr(0, t);
  std::string_view time = text.substr(t + 1);

  const auto dateParts = splitAll(date, '-');
  if (dateParts.size() != 3) return std::nullopt;
  const auto year = parseDecimal<std::int64_t>(dateParts[0]);
  const auto month = parseDecimal<std::uint32_t>(dateParts[1]);
  const auto day = parseDecimal<std::uint32_t>(dateParts[2]);
  if (!year || !month || !day) return std::nullopt;

  std::string_view fraction = "0";
  if (const auto dot = time.find('.'); dot != std::string_view::npos) {
    fraction = time.substr(dot + 1);
    time = time.substr(0, dot);
  }
  const auto timeParts = splitAll(time, ':');
  if (timeParts.size() != 3) return std::nullopt;
  const auto hours = parseDecimal<std::uint32_t>(timeParts[0]);
  const auto minutes = parseDecimal<std::uint32_t>(timeParts[1]);
  const auto seconds = parseDecimal<std::uint32_t>(timeParts[2]);
  if (!hours || !minutes || !seconds) return std::nullopt;

  // Byte-wise is the same as character-wise here: a character that is not an ASCII digit shows
  // up as a non-digit byte among the first three either way.
  WideInt millis = 0;
  // Missing digits count as zeros: "5" gives 500, "1239" gives 123, and an empty fraction gives 0.
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    millis = millis * 10 + (c - '0');
  }

  const auto days = daysFromCivil(*year, *month, *day);
  if (!days) return std::nullopt;
  return (*days * 86400 + WideInt{*hours} * 3600 + WideInt{*minutes} * 60 + WideInt{*seconds}) *
             1000 +
         millis;
}

}  // namespace tavrune::watchdog
