#pragma once
// The service-log writer: writes a lifecycle line ("[scm] ...", escaped and cut: line_cut.h) to
// helper.log from a thread of its own, "scm-log", and waits for it at most 500 ms, so that a
// stalled log file never holds up the service manager's path for longer. Each line gets a new
// thread, which is never joined: when the wait ends first the thread finishes its write on its
// own. When the thread cannot be started the line is lost. The wait is measured on the given
// clock.
//
// Lifetime: `log` must outlive every "scm-log" thread (in the process it lives forever).
//
// Thread safety: `write` may be called from any thread; it never throws.

#include <string_view>

#include "platform/clock.h"
#include "platform/threads.h"

namespace tavrune::logging {

class HelperLog;

class ServiceLogWriter {
 public:
  ServiceLogWriter(HelperLog& log, platform::ThreadLauncher& threads, const platform::Clock& clock)
      : log_(log), threads_(threads), clock_(clock) {}

  void write(std::string_view message);

 private:
  HelperLog& log_;
  platform::ThreadLauncher& threads_;
  const platform::Clock& clock_;
};

}  // namespace tavrune::logging
