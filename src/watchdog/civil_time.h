#pragma once
// The calendar arithmetic of the marker file's "set_at" time.
//
// `daysFromCivil(y, m, d)`: days since 1970-01-01 of the proleptic Gregorian date, or nothing
// unless 1 <= m <= 12 and 1 <= d <= 31. The day is not checked against the month's length
// (February 31 counts as early March).
//
// `parseSetAt(text)`: milliseconds since 1970-01-01T00:00:00Z of a text of the form
// YYYY-MM-DDTHH:MM:SS[.fraction]Z, or nothing. The text must end in "Z"; the date (before the
// first "T") has exactly three "-"-separated parts: a signed 64-bit year and unsigned 32-bit month
// and day, each with an optional leading "+"; the time has H:M:S (three unsigned 32-bit numbers,
// not range-checked) and after its first "." a fraction whose first three characters, padded with
// "0" on the right, are the milliseconds (digits only; further characters are ignored). The
// result is computed in 128 bits, so no input overflows it.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrune::watchdog {

// A signed number wide enough for any day or millisecond count these functions give.
__extension__ typedef __int128 WideInt;

[[nodiscard]] std::optional<WideInt> daysFromCivil(std::int64_t year, std::uint32_t month,
                                                   std::uint32_t day);

[[nodiscard]] std::optional<WideInt> parseSetAt(std::string_view text);

}  // namespace tavrune::watchdog
