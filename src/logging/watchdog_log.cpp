#include "logging/watchdog_log.h"

#include <string>
#include <utility>

#include "logging/helper_log.h"
#include "logging/line_cut.h"
#include "platform/standard_error.h"

namespace tavrune::logging {

WatchdogLog::WatchdogLog(HelperLog& log) : WatchdogLog(log, &platform::writeStandardError) {}

WatchdogLog::WatchdogLog(HelperLog& log, StandardErrorWriter standardError)
    : log_(log), standardError_(std::move(standardError)) {}

void WatchdogLog::write(std::string_view line) {
  try {
    std::string tagged = "[watchdog] ";
    tagged += line;
    tagged = cutLine(tagged);
    try {
      // A failure here must not keep the line from the file.
      if (standardError_) (void)standardError_(tagged + "\n");
    } catch (...) {
    }
    log_.append(tagged);
  } catch (...) {
    // The line is lost.
  }
}

}  // namespace tavrune::logging
