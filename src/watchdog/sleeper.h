#pragma once
// The watchdog's waits, as awaitable sleeps until a point of a platform::Clock.
//
// `TimerSleeper` suspends the coroutine on an Asio timer for the time left until `deadline` on its
// clock (nothing when it has passed), so that a sleeping watchdog occupies no thread. With the
// system clock this is the service's sleeper; a test gives the watchdog a sleeper that moves a
// fake clock instead.
//
// Thread safety: `sleepUntil` may be awaited by several coroutines at once.

#include <boost/asio/awaitable.hpp>

#include "platform/clock.h"

namespace tavrune::watchdog {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  [[nodiscard]] virtual boost::asio::awaitable<void> sleepUntil(
      platform::MonotonicTime deadline) = 0;
};

class TimerSleeper final : public Sleeper {
 public:
  // `clock` must outlive this object.
  explicit TimerSleeper(const platform::Clock& clock) : clock_(clock) {}
  boost::asio::awaitable<void> sleepUntil(platform::MonotonicTime deadline) override;

 private:
  const platform::Clock& clock_;
};

}  // namespace tavrune::watchdog
