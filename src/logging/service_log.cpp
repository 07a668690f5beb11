#include "logging/service_log.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "logging/helper_log.h"
#include "logging/line_cut.h"

namespace tavrune::logging {
namespace {

constexpr std::chrono::milliseconds kWriteWait{500};

// Fired once by the "scm-log" thread when its line is written; shared with it, since the thread
// may finish long after the writer has stopped waiting.
struct Completion {
  std::mutex mutex;
  std::condition_variable fired;
  bool done = false;  // under mutex
};

}  // namespace

void ServiceLogWriter::write(std::string_view message) {
  try {
    auto completion = std::make_shared<Completion>();
    const Status launched =
        threads_.launch("scm-log", [&log = log_, completion, line = cutLine(message)] {
          log.append(line);
          {
            const std::lock_guard lock(completion->mutex);
            completion->done = true;
          }
          completion->fired.notify_all();
        });
    if (!launched) return;  // the line is lost

    std::unique_lock lock(completion->mutex);
    (void)clock_.waitUntil(completion->fired, lock, clock_.monotonicNow() + kWriteWait,
                           [&completion] { return completion->done; });
  } catch (...) {
    // The line may be lost; the service's path goes on.
  }
}

}  // namespace tavrune::logging
