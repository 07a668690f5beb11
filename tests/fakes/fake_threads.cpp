#include "fakes/fake_threads.h"

#include <utility>

namespace tavrune::testing {

FakeThreads::~FakeThreads() {
  joinAll();
}

Error FakeThreads::resourceExhausted() {
  return Error{11, "Resource temporarily unavailable (os error 11)", {}};
}

Status FakeThreads::launch(const std::string& name, std::function<void()> body) {
  const std::lock_guard lock(mutex_);
  ++attempts_;
  if (failure_) {
    Error error = *failure_;
    if (failuresLeft_ != kAlways && --failuresLeft_ == 0) failure_.reset();
    return error;
  }
  names_.push_back(name);
  threads_.emplace_back([name, body = std::move(body)] {
    platform::nameCurrentThread(name);
    body();
  });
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

std::size_t FakeThreads::attempts() const {
  const std::lock_guard lock(mutex_);
  return attempts_;
}

std::size_t FakeThreads::launches() const {
  const std::lock_guard lock(mutex_);
  return names_.size();
}

std::vector<std::string> FakeThreads::names() const {
  const std::lock_guard lock(mutex_);
  return names_;
}

void FakeThreads::joinAll() {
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
