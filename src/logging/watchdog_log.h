#pragma once
// The watchdog's writer: each line goes to the process's standard error stream as
// "[watchdog] {line}\n" and to helper.log as "[watchdog] {line}" (with its time stamp), the tagged
// line escaped and cut to its bound first (line_cut.h), on both. Watchdog lines do not go through
// the log sink, so the recent-log ring never shows them.
//
// A missing standard error stream (the usual case for a service) or a failed write to it does
// not keep the line from helper.log; `write` never reports a failure and never throws.
//
// Thread safety: `write` may be called from any thread, if the standard error writer allows it
// (the platform's does).

#include <functional>
#include <string_view>

#include "platform/result.h"

namespace tavrune::logging {

class HelperLog;

class WatchdogLog {
 public:
  // Writes text to standard error; by default platform::writeStandardError.
  using StandardErrorWriter = std::function<Status(std::string_view)>;

  explicit WatchdogLog(HelperLog& log);
  WatchdogLog(HelperLog& log, StandardErrorWriter standardError);

  void write(std::string_view line);

 private:
  HelperLog& log_;
  StandardErrorWriter standardError_;
};

}  // namespace tavrune::logging
