/*
 * Keeps two atomic counters, monotonic nanoseconds and system ticks, and moves them together
 * whenever a sleep, a deadline wait or the test advances time. Blocking modes poll in real time
 * with 1 ms steps, since moving the clock notifies no condition variable.
 */
#include "fakes/fake_clock.h"

#include <thread>

namespace tavrune::testing {

using namespace std::chrono_literals;

platform::SystemTime FakeClock::systemNow() const {
  return {systemTicks_.load()};
}

platform::MonotonicTime FakeClock::monotonicNow() const {
  return platform::MonotonicTime(std::chrono::nanoseconds(monoNanos_.load()));
}

void FakeClock::advanceTo(platform::MonotonicTime t) const {
  const std::int64_t target =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t cur = monoNanos_.load();
  // A failed exchange reloads `cur`, so if another thread has already gone past `target` the loop
  // ends and time never runs backwards.
  while (cur < target) {
    if (monoNanos_.compare_exchange_weak(cur, target)) {
      // A system tick is 100 ns, so advancing 1 s adds 10,000,000 ticks; a remainder below 100 ns
      // is dropped.
      systemTicks_ += static_cast<std::uint64_t>((target - cur) / 100);
      return;
    }
  }
}

void FakeClock::sleepUntil(platform::MonotonicTime deadline) const {
  if (mode_ != Advance::Never) {
    advanceTo(deadline);
    return;
  }
  while (monotonicNow() < deadline)
    std::this_thread::sleep_for(1ms);
}

bool FakeClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          platform::MonotonicTime deadline,
                          const std::function<bool()>& ready) const {
  while (!ready()) {
    // The condition is tested before the deadline, so a wait that is ready returns true even when
    // its time has passed.
    if (monotonicNow() >= deadline) return false;
    if (mode_ == Advance::AllWaits) {
      // Give a notifier that is already on its way a moment, then jump to the deadline.
      cv.wait_for(lock, 1ms);
      if (ready()) return true;
      advanceTo(deadline);
      return ready();
    }
    cv.wait_for(lock, 1ms);
  }
  return true;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  advanceTo(monotonicNow() + d);
}

void FakeClock::setSystemTime(platform::SystemTime t) {
  // Only the system time changes; monotonic deadlines and `elapsed` are unaffected.
  systemTicks_ = t.ticksSince1601;
}

std::chrono::nanoseconds FakeClock::elapsed() const {
  return std::chrono::nanoseconds(monoNanos_.load() - kMonoStart);
}

}  // namespace tavrune::testing
