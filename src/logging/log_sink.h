#pragma once
// The log sink: the one entry through which request handlers, the owner protocol and the core's
// standard-error mirror write log lines.
//
// Every line is first given its form (line_cut.h: control characters escaped, then cut to its
// bound), then goes into the recent-log ring (the last 100 lines, each stored with a trailing line
// feed, served by GET /logs; so at most 100 x `kMaxCutLineBytes` + 100 bytes, and the line feeds
// are the only ones). A line that begins with "[ipc-out]" is also handed, in that form, to the
// outbound mirror, which appends it to helper.log on its own thread.
//
// Thread safety: `write` never blocks for file input or output, never throws, and may be called
// from any thread, also while the core slot lock is held. The ring's lock is released before a
// line is handed to the mirror.
//
// Example:
//
//   sink.write("[ipc-out] [w4b] ...");  // into the ring, and to helper.log through the mirror
//   sink.write("[helper] ...");         // into the ring only

#include <string>
#include <string_view>
#include <vector>

#include "logging/log_ring.h"
#include "logging/outbound_mirror.h"

namespace tavrune::logging {

class LogSink {
 public:
  LogSink(LogRing& ring, OutboundMirror& mirror) : ring_(ring), mirror_(mirror) {}

  void write(std::string_view line);

  // The ring's entries, oldest first, each ending with "\n".
  [[nodiscard]] std::vector<std::string> snapshot() const { return ring_.snapshot(); }
  // The same entries joined with `separator` between them (see LogRing::joined).
  [[nodiscard]] std::string joined(std::string_view separator) const {
    return ring_.joined(separator);
  }

 private:
  LogRing& ring_;
  OutboundMirror& mirror_;
};

}  // namespace tavrune::logging
