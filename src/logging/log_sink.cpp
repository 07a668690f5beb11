#include "logging/log_sink.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "logging/line_cut.h"

namespace tavrune::logging {
namespace {

// Lines with exactly this prefix also go to helper.log ("[ipc-out-mirror]" does not match).
constexpr std::string_view kMirroredPrefix = "[ipc-out]";

}  // namespace

void LogSink::write(std::string_view line) {
  const bool mirrored = line.starts_with(kMirroredPrefix);
  std::optional<std::string> forMirror;
  try {
    std::string entry;
    entry.reserve(std::min(line.size(), kMaxCutLineBytes) + 1);
    appendCutLine(entry, line);
    if (mirrored) forMirror.emplace(entry);
    entry += '\n';
    ring_.push(std::move(entry));
  } catch (...) {
    // The ring misses this line; the mirror may still take it.
  }
  // After the ring's lock is released: the mirror may itself push into the ring.
  if (mirrored) {
    try {
      mirror_.handOff(forMirror ? std::move(*forMirror) : cutLine(line));
    } catch (...) {
      // Not mirrored, as when the mirror's queue is full.
    }
  }
}

}  // namespace tavrune::logging
