#pragma once
// The form of one log line: its control characters escaped, then cut to its bound. Every line
// that enters the log sink, and every line the service-log and watchdog writers and the startup
// pipe probe hand to helper.log, takes this form before it is stored or written, so that no
// client-supplied text (a session id, a path, a proxy setting) or core output can end a line,
// forge one, reach a terminal that shows the log, or make one line, the recent-log ring
// (100 lines) or a helper.log generation as large as it likes.
//
// Escaping: each C0 control byte (0x00 to 0x1f) and DEL (0x7f) is written visibly: TAB, LF and CR
// as `\t`, `\n` and `\r`, every other one as `\x` and two lower-case hex digits (`\x00`, `\x1b`,
// `\x7f`). Every other byte is kept as it is: backslashes are not escaped (so a line that is
// already escaped, or JSON text, which holds no raw control character, is left unchanged), and
// neither is UTF-8 or bytes that are not UTF-8.
//
// The cut, after the escaping: an escaped line of at most `kMaxLineBytes` bytes is kept whole. A
// longer one keeps its longest beginning of at most `kMaxLineBytes` bytes that neither splits an
// escape nor ends in the middle of a UTF-8 sequence, followed by " ... [{n} bytes cut]", where n
// is the number of bytes of the escaped line removed. For bytes that are not UTF-8 the cut moves
// back over at most three continuation bytes. Escaping first is what keeps the bound: a line is
// at most `kMaxCutLineBytes` bytes however many control bytes it held.
//
// Thread safety: pure functions.
//
// Example:
//
//   cutLine("id a\tb\x1b[2J\r\n")     // "id a\\tb\\x1b[2J\\r\\n": one line, shown as sent
//   cutLine(std::string(5000, 'x'))  // 4096 x, then " ... [904 bytes cut]"

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrune::logging {

inline constexpr std::size_t kMaxLineBytes = 4096;
// The longest a cut line can be: the kept bytes and the note with a 20-digit count.
inline constexpr std::size_t kMaxCutLineBytes = kMaxLineBytes + 37;

// Appends `text`, escaped as above and not cut, to `out`. Escaping a line a second time leaves it
// as it is.
void appendEscaped(std::string& out, std::string_view text);

// Appends `line`, escaped and cut as above, to `out`.
void appendCutLine(std::string& out, std::string_view line);

// `line`, escaped and cut as above.
[[nodiscard]] std::string cutLine(std::string_view line);

}  // namespace tavrune::logging
