#pragma once
// A thread launcher that records launches, can be made to fail, and joins what it started.
//
// Each successful `launch` runs its body on a new std::thread (named as asked, like the real
// launcher). Unlike the real launcher's threads these are joined: by `joinAll()` or at the
// latest by the destructor, so a test ends only after every body has returned. A body that
// never returns (a worker waiting for work) must be ended by its owner before that.
//
// `failLaunches(error, times)` makes the next `times` launches (all with kAlways) fail with
// `error` without running their bodies. `attempts()` counts every call, `launches()` only the
// successful ones, and `names()` gives the names of the successful ones in order.
//
// Thread safety: all members may be called from any thread, except that `joinAll` and the
// destructor must not run on a thread this launcher started.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace tavrune::testing {

class FakeThreads final : public platform::ThreadLauncher {
 public:
  static constexpr int kAlways = -1;

  FakeThreads() = default;
  ~FakeThreads() override;
  FakeThreads(const FakeThreads&) = delete;
  FakeThreads& operator=(const FakeThreads&) = delete;

  Status launch(const std::string& name, std::function<void()> body) override;

  void failLaunches(Error error, int times = kAlways);
  void clearFailure();

  [[nodiscard]] std::size_t attempts() const;
  [[nodiscard]] std::size_t launches() const;
  [[nodiscard]] std::vector<std::string> names() const;

  // Waits until every thread started so far has ended.
  void joinAll();

  // The error a failing launch reports unless the test gives its own.
  [[nodiscard]] static Error resourceExhausted();

 private:
  mutable std::mutex mutex_;
  std::optional<Error> failure_;      // under mutex_
  int failuresLeft_ = 0;              // under mutex_; kAlways for every launch
  std::size_t attempts_ = 0;          // under mutex_
  std::vector<std::string> names_;    // under mutex_
  std::vector<std::thread> threads_;  // under mutex_
};

}  // namespace tavrune::testing
