#pragma once
// The pool for blocking work (process, file and pipe work of the handlers).
//
// A task runs on an idle pool thread, or on a new one while fewer than `maxThreads` exist; past
// that it waits in a queue. Threads that stay idle for `idleTimeout` end. The pool is never
// joined: `abandon` drops queued tasks and lets running ones finish on their own threads, which
// end with the process.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/threads.h"

namespace tavrune::service {

class BlockingPool {
 public:
  explicit BlockingPool(platform::ThreadLauncher& threads, std::size_t maxThreads = 512,
                        std::chrono::seconds idleTimeout = std::chrono::seconds(10),
                        std::string threadName = "blocking");
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `task`; fails only when no thread exists and none can be started.
  [[nodiscard]] Status post(std::function<void()> task);
  void abandon();

 private:
  struct State;
  std::shared_ptr<State> state_;
  platform::ThreadLauncher& threads_;
  const std::string threadName_;
};

}  // namespace tavrune::service
