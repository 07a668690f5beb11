#pragma once
// The bound on one log line: every line that enters the log sink, and every line the service-log
// and watchdog writers and the startup pipe probe hand to helper.log, is cut to at most
// `kMaxLineBytes` bytes before it is stored or written, so that no client-supplied text (a session
// id, a path, a proxy setting) can make one line, the recent-log ring (100 lines) or a helper.log
// generation as large as it likes.
//
// A longer line keeps its longest beginning of at most `kMaxLineBytes` bytes that does not end in
// the middle of a UTF-8 sequence, followed by " ... [{n} bytes cut]", where n is the number of
// bytes removed. A line of at most `kMaxLineBytes` bytes is kept as it is. Bytes that are not
// UTF-8 are kept as they are; the cut moves back over at most three continuation bytes.
//
// Thread safety: pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrune::logging {

inline constexpr std::size_t kMaxLineBytes = 4096;
// The longest a cut line can be: the kept bytes and the note with a 20-digit count.
inline constexpr std::size_t kMaxCutLineBytes = kMaxLineBytes + 37;

// Appends `line`, cut as above, to `out`.
void appendCutLine(std::string& out, std::string_view line);

// `line`, cut as above.
[[nodiscard]] std::string cutLine(std::string_view line);

}  // namespace tavrune::logging
