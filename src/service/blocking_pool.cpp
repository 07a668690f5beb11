#include "service/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace tavrune::service {

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;  // under mutex
  std::size_t threads = 0;                  // under mutex
  std::size_t idle = 0;                     // under mutex
  bool abandoned = false;                   // under mutex
  std::size_t maxThreads;
  std::chrono::seconds idleTimeout;

  State(std::size_t max, std::chrono::seconds timeout) : maxThreads(max), idleTimeout(timeout) {}

  void workerLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      const bool got =
          wake.wait_for(lock, idleTimeout, [&] { return abandoned || !queue.empty(); });
      --idle;
      if (!got || abandoned) break;
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    --threads;
  }
};

BlockingPool::BlockingPool(platform::ThreadLauncher& threads, std::size_t maxThreads,
                           std::chrono::seconds idleTimeout, std::string threadName)
    : state_(std::make_shared<State>(maxThreads, idleTimeout)),
      threads_(threads),
      threadName_(std::move(threadName)) {}

BlockingPool::~BlockingPool() {
  abandon();
}

Status BlockingPool::post(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  if (state_->abandoned) return plainError("blocking pool shut down");
  state_->queue.push_back(std::move(task));
  if (state_->idle >= state_->queue.size() || state_->threads >= state_->maxThreads) {
    // Woken after the unlock, so that the woken thread does not wait at once for this lock.
    lock.unlock();
    state_->wake.notify_one();
    return {};
  }
  ++state_->threads;
  lock.unlock();
  const Status started = threads_.launch(threadName_, [state = state_] { state->workerLoop(); });
  if (started) return {};
  lock.lock();
  --state_->threads;
  if (state_->threads == 0 && !state_->queue.empty()) {
    // Not run: destroyed outside the lock, like a task dropped by `abandon`.
    std::function<void()> unrun = std::move(state_->queue.back());
    state_->queue.pop_back();
    lock.unlock();
    unrun = nullptr;
    return started.error().wrap("starting a blocking-pool thread failed");
  }
  return {};  // an existing thread picks it up
}

void BlockingPool::abandon() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    dropped.swap(state_->queue);
  }
  state_->wake.notify_all();
  // Destroyed outside the lock: a dropped task's captures may do work as they go.
  dropped.clear();
}

}  // namespace tavrune::service
