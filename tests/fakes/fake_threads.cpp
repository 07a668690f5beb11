/*
 * Decides for each launch whether it fails, is parked for runDeferred, gets a real thread or runs
 * on the caller's thread. The mutex guards the bookkeeping, but bodies run and threads are joined
 * without it, so a body may itself launch or query. Real threads go into one of two lists,
 * depending on who ends them.
 */
#include "fakes/fake_threads.h"

#include <algorithm>
#include <utility>

namespace tavrune::testing {

FakeThreads::~FakeThreads() {
  joinAll();
  std::vector<std::thread> workers;
  {
    const std::lock_guard lock(mutex_);
    workers.swap(ownerEnded_);
  }
  for (auto& t : workers)
    t.join();
}

// Call it before the launch: the list is chosen when the thread starts, and a running thread is
// not moved.
void FakeThreads::endedByTheirOwner(std::string name) {
  const std::lock_guard lock(mutex_);
  ownerEndedNames_.insert(std::move(name));
}

Error FakeThreads::resourceExhausted() {
  return Error{11, "Resource temporarily unavailable (os error 11)", {}};
}

// Copies the hook at launch, so a later afterEachBody does not affect bodies already launched or
// parked. The caller holds the mutex.
std::function<void()> FakeThreads::withHook(std::function<void()> body) const {
  if (!hook_) return body;
  return [body = std::move(body), hook = hook_] {
    body();
    hook();
  };
}

Status FakeThreads::launch(const std::string& name, std::function<void()> body) {
  std::function<void()> run;
  {
    const std::lock_guard lock(mutex_);
    ++attempts_;
    if (refused_.contains(name)) return resourceExhausted();
    if (failure_) {
      Error error = *failure_;
      // With a count of 2, the first failure leaves 1, the second reaches 0 and clears the error,
      // and the third launch proceeds. The error is copied first because reset destroys it.
      if (failuresLeft_ != kAlways && --failuresLeft_ == 0) failure_.reset();
      return error;
    }
    names_.push_back(name);
    launched_.notify_all();
    run = withHook(std::move(body));
    if (mode_ == Mode::Deferred || deferredNames_.contains(name)) {
      deferred_.push_back(std::move(run));
      return {};
    }
    if (mode_ == Mode::OwnThread) {
      auto& started = ownerEndedNames_.contains(name) ? ownerEnded_ : threads_;
      // Started under the lock, so joinAll sees the thread in its list once the launch is
      // recorded.
      started.emplace_back([name, run = std::move(run)] {
        platform::nameCurrentThread(name);
        run();
      });
      return {};
    }
  }
  run();
  return {};
}

void FakeThreads::failLaunches(Error error, int times) {
  const std::lock_guard lock(mutex_);
  if (times == 0) {
    failure_.reset();
    return;
  }
  failure_ = std::move(error);
  failuresLeft_ = times;
}

void FakeThreads::clearFailure() {
  const std::lock_guard lock(mutex_);
  failure_.reset();
}

void FakeThreads::refuse(std::string name) {
  const std::lock_guard lock(mutex_);
  refused_.insert(std::move(name));
}

void FakeThreads::defer(std::string name) {
  const std::lock_guard lock(mutex_);
  deferredNames_.insert(std::move(name));
}

void FakeThreads::stopDeferring(const std::string& name) {
  const std::lock_guard lock(mutex_);
  deferredNames_.erase(name);
}

void FakeThreads::runDeferred() {
  std::vector<std::function<void()>> bodies;
  {
    const std::lock_guard lock(mutex_);
    // Bodies parked while these run land in the emptied list and wait for the next runDeferred.
    bodies.swap(deferred_);
  }
  for (auto& body : bodies)
    body();
}

void FakeThreads::afterEachBody(std::function<void()> hook) {
  const std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::size_t FakeThreads::attempts() const {
  const std::lock_guard lock(mutex_);
  return attempts_;
}

std::size_t FakeThreads::launches() const {
  const std::lock_guard lock(mutex_);
  return names_.size();
}

std::size_t FakeThreads::launched(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), name));
}

std::vector<std::string> FakeThreads::names() const {
  const std::lock_guard lock(mutex_);
  return names_;
}

void FakeThreads::waitForLaunches(std::size_t n) const {
  std::unique_lock lock(mutex_);
  // Counts accepted launches since construction, parked ones included, and has no timeout.
  launched_.wait(lock, [&] { return names_.size() >= n; });
}

void FakeThreads::joinAll() {
  // Repeats because a body being joined may have launched further threads; it stops when a swap
  // finds none.
  for (;;) {
    std::vector<std::thread> started;
    {
      const std::lock_guard lock(mutex_);
      started.swap(threads_);
    }
    if (started.empty()) return;
    for (auto& t : started)
      t.join();
  }
}

}  // namespace tavrune::testing
