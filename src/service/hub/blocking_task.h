#pragma once
// Running one piece of blocking work as a task on the runtime's pool for blocking work and
// handing its result on.
//
// `runBlockingTask(post, task, done)` queues `task` through `post` and calls `done` exactly once:
// with the task's result on the pool thread that ran it, or with nothing when the task ended
// without a result: it could not be queued (then on the calling thread, before
// `runBlockingTask` returns), it failed with an exception, or it was dropped without running
// (the pool was abandoned at shutdown; then on the thread that dropped it). The task is never
// cancelled once it runs: whoever waits for `done` does not change what the task does.
//
// Thread safety: `post` may be called from any thread; `done` must be safe to call from any
// thread.
//
// Misuse: waiting in `done` for anything the calling thread holds (it may run on that thread,
// before `runBlockingTask` returns).
//
// Example (the pipe-probe route):
//
//   runBlockingTask<Outcome>(post, run, [respond](std::optional<Outcome> ran) {
//     respond(pipeProbeAnswer(ran && ran->ok() ? ran->value() : joinFailedResult()));
//   });

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/result.h"

namespace tavrune::hub {

// Queues a task on the pool for blocking work; fails when it cannot be queued.
using PostBlocking = std::function<Status(std::function<void()> task)>;

// `task` and `done` are called directly, not through a std::function of their own: the pool's
// queue entry is the only type-erased call between the caller and them.
template <typename T, typename Task, typename Done>
requires std::is_invocable_r_v<T, Task&> && std::is_invocable_v<Done&, std::optional<T>>
void runBlockingTask(const PostBlocking& post, Task task, Done done) {
  // Whoever lets go of the last reference without a result answers for the task.
  struct Completion {
    explicit Completion(Done d) : done(std::move(d)) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    Done done;
    bool finished = false;
    void finish(std::optional<T> result) {
      if (finished) return;
      finished = true;
      done(std::move(result));
    }
    ~Completion() { finish(std::nullopt); }
  };
  auto completion = std::make_shared<Completion>(std::move(done));
  const Status posted = post([completion, task = std::move(task)]() mutable {
    std::optional<T> result;
    try {
      result = task();
    } catch (...) {
      // Nothing crosses the pool thread's boundary; the task ended without a result.
    }
    completion->finish(std::move(result));
  });
  if (!posted) completion->finish(std::nullopt);
}

}  // namespace tavrune::hub
