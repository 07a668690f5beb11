// The marker's time arithmetic: parseSetAt over any text, and daysFromCivil over dates taken
// from the input's bytes.
//
// Properties: a text that parses ends in "Z"; a date is counted exactly when its month is 1 to 12
// and its day 1 to 31; day d of a month is d - 1 days after the month's first day.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "watchdog/civil_time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrune;
  using namespace tavrune::fuzzing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (watchdog::parseSetAt(text)) {
    fuzzCheck(!text.empty() && text.back() == 'Z', "a time that parses ends in Z");
  }
  if (size >= 16) {
    std::int64_t year = 0;
    std::uint32_t month = 0;
    std::uint32_t day = 0;
    std::memcpy(&year, data, 8);
    std::memcpy(&month, data + 8, 4);
    std::memcpy(&day, data + 12, 4);
    month = month % 14;  // mostly valid, sometimes 0 or 13
    day = day % 33;
    const auto days = watchdog::daysFromCivil(year, month, day);
    const bool valid = month >= 1 && month <= 12 && day >= 1 && day <= 31;
    fuzzCheck(days.has_value() == valid, "a date is counted exactly when month and day are valid");
    if (valid) {
      const auto first = watchdog::daysFromCivil(year, month, 1);
      fuzzCheck(first && *days - *first == static_cast<watchdog::WideInt>(day - 1),
                "day d of a month is d - 1 days after its first");
    }
  }
  return 0;
}
