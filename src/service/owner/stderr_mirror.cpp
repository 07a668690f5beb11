#include "service/owner/stderr_mirror.h"

#include <array>
#include <memory>
#include <string>

#include "service/owner/utf8_text.h"

namespace tavrune::owner {
namespace {

// Hands `line` (without its terminator) to the log; false when it is not UTF-8 and the mirror
// must stop.
bool emit(std::string_view line, const LogWriter& log) {
  if (!isValidUtf8(line)) return false;
  log(line);
  return true;
}

}  // namespace

void mirrorStandardError(platform::ReadFile& reader, const LogWriter& log) {
  std::array<std::byte, kStderrReadBytes> buffer{};
  std::string pending;
  for (;;) {
    const auto n = reader.read(buffer);
    if (!n) return;
    if (n.value() == 0) break;
    pending.append(reinterpret_cast<const char*>(buffer.data()), n.value());
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos;
         end = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!emit(line, log)) return;
      start = end + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) static_cast<void>(emit(pending, log));
}

void startStderrMirror(platform::ThreadLauncher& threads, const LogWriter& log, CoreChild& child) {
  std::shared_ptr<platform::ReadFile> reader = child.takeStandardError();
  if (!reader) return;
  const Status started = threads.launch(std::string(kStderrMirrorThreadName), [reader, log] {
    try {
      mirrorStandardError(*reader, log);
    } catch (...) {
      // Out of memory while copying a line: the mirror ends, as it does on a read error.
    }
  });
  if (!started) log(kStderrMirrorNotStartedLine);
}

}  // namespace tavrune::owner
