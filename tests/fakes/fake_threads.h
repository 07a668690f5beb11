#pragma once
// The one thread launcher of the tests: it records launches, runs each body the way the test
// asks, and can refuse launches.
//
// How a launched body runs (the mode, chosen at construction):
// - `OwnThread`: on a new std::thread, named as asked (like the real launcher). Unlike the real
//   launcher's threads these are joined: by `joinAll()` or at the latest by the destructor, so a
//   test ends only after every body has returned. A body that never returns (a worker waiting for
//   work) must be ended by its owner before that.
// - `Inline`: on the calling thread, inside `launch`, so that (say) a digest is ready before its
//   caller starts waiting.
// - `Deferred`: kept, and run only by `runDeferred`, so that (say) a digest is never ready within
//   any budget until the test lets it.
// Deferred by name: `defer(name)` keeps the bodies of threads of that name whatever the mode, until
// `stopDeferring(name)`; `runDeferred()` runs every kept body on the calling thread in the order
// of their launches and forgets them. Bodies never run are dropped at destruction.
// `afterEachBody(hook)` runs `hook` after every body, on the thread that ran it (a test moves its
// fake clock on there, to make each body take that long).
//
// Refusing: `refuse(name)` makes every launch of a thread of that name fail with
// `resourceExhausted()`; `failLaunches(error, times)` makes the next `times` launches (all with
// kAlways) fail with `error`. A refused launch runs nothing.
//
// `attempts()` counts every call, `launches()` only the successful ones (bodies kept included),
// `launched(name)` the successful ones of one name, and `names()` gives the names of the successful
// ones in order. `waitForLaunches(n)` waits until `launches()` is at least n.
//
// Thread safety: all members may be called from any thread, except that `joinAll` and the
// destructor must not run on a thread this launcher started. No lock is held while a body or the
// hook runs, so a body may launch again.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace tavrune::testing {

class FakeThreads final : public platform::ThreadLauncher {
 public:
  static constexpr int kAlways = -1;

  enum class Mode { OwnThread, Inline, Deferred };

  explicit FakeThreads(Mode mode = Mode::OwnThread) : mode_(mode) {}
  ~FakeThreads() override;
  FakeThreads(const FakeThreads&) = delete;
  FakeThreads& operator=(const FakeThreads&) = delete;

  Status launch(const std::string& name, std::function<void()> body) override;

  void failLaunches(Error error, int times = kAlways);
  void clearFailure();
  void refuse(std::string name);

  void defer(std::string name);
  void stopDeferring(const std::string& name);
  void runDeferred();

  void afterEachBody(std::function<void()> hook);

  [[nodiscard]] std::size_t attempts() const;
  [[nodiscard]] std::size_t launches() const;
  [[nodiscard]] std::size_t launched(const std::string& name) const;
  [[nodiscard]] std::vector<std::string> names() const;
  void waitForLaunches(std::size_t n) const;

  // Waits until every thread started so far has ended, but those of the names given to
  // `endedByTheirOwner`.
  void joinAll();

  // Threads of `name` are workers that end only when their owner is destroyed (the outbound log
  // mirror's): `joinAll` leaves them, and the destructor joins them once their owner has gone.
  void endedByTheirOwner(std::string name);

  // The error a refused launch reports unless the test gives its own.
  [[nodiscard]] static Error resourceExhausted();

 private:
  // `body`, then the hook (if any) that was set when the body was launched.
  [[nodiscard]] std::function<void()> withHook(std::function<void()> body) const;

  const Mode mode_;
  mutable std::mutex mutex_;
  mutable std::condition_variable launched_;     // notified on every successful launch
  std::optional<Error> failure_;                 // under mutex_
  int failuresLeft_ = 0;                         // under mutex_; kAlways for every launch
  std::set<std::string> refused_;                // under mutex_
  std::set<std::string> deferredNames_;          // under mutex_
  std::function<void()> hook_;                   // under mutex_
  std::size_t attempts_ = 0;                     // under mutex_
  std::vector<std::string> names_;               // under mutex_
  std::vector<std::function<void()>> deferred_;  // under mutex_
  std::vector<std::thread> threads_;             // under mutex_
  std::set<std::string> ownerEndedNames_;        // under mutex_
  std::vector<std::thread> ownerEnded_;          // under mutex_: threads of those names
};

}  // namespace tavrune::testing
