#include "logging/log_sink.h"

namespace tavrune::logging {
namespace {

// Lines with exactly this prefix also go to helper.log ("[ipc-out-mirror]" does not match).
constexpr std::string_view kMirroredPrefix = "[ipc-out]";

}  // namespace

void LogSink::write(std::string_view line) {
  try {
    std::string entry;
    entry.reserve(line.size() + 1);
    entry += line;
    entry += '\n';
    ring_.push(std::move(entry));
  } catch (...) {
    // The ring misses this line; the mirror may still take it.
  }
  // After the ring's lock is released: the mirror may itself push into the ring.
  if (line.starts_with(kMirroredPrefix)) {
    try {
      mirror_.handOff(std::string(line));
    } catch (...) {
      // Not mirrored, as when the mirror's queue is full.
    }
  }
}

}  // namespace tavrune::logging
