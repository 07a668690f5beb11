/*
 * Keeps a monotonic and a system time in atomics and moves both forwards through advanceTo, which
 * sleeps and advance share.
 */
#include "fakes/sleep_jump_clock.h"

namespace tavrune::testing {
namespace {

std::int64_t nanosOf(platform::MonotonicTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

platform::SystemTime SleepJumpClock::systemNow() const {
  return {systemTicks_.load()};
}

platform::MonotonicTime SleepJumpClock::monotonicNow() const {
  return platform::MonotonicTime(std::chrono::nanoseconds(monoNanos_.load()));
}

void SleepJumpClock::advanceTo(std::int64_t target) const {
  std::int64_t current = monoNanos_.load();
  while (current < target) {
    // A failed exchange reloads `current`, so the loop ends if another thread has already reached
    // the target. Only the winner adds ticks, one per 100 ns: a jump of 1,500 ns adds 15.
    if (monoNanos_.compare_exchange_weak(current, target)) {
      systemTicks_ += static_cast<std::uint64_t>((target - current) / 100);
      return;
    }
  }
}

void SleepJumpClock::sleepUntil(platform::MonotonicTime deadline) const {
  advanceTo(nanosOf(deadline));
}

bool SleepJumpClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                               platform::MonotonicTime deadline,
                               const std::function<bool()>& ready) const {
  // Readiness is tested before the deadline, so a condition that holds at an expired deadline
  // still returns true.
  while (!ready()) {
    if (monotonicNow() >= deadline) return false;
    // Moving the clock does not notify `cv`, hence the short polls.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

void SleepJumpClock::advance(std::chrono::nanoseconds d) {
  advanceTo(monoNanos_.load() + d.count());
}

std::chrono::nanoseconds SleepJumpClock::elapsed() const {
  return std::chrono::nanoseconds(monoNanos_.load() - kMonoStart);
}

}  // namespace tavrune::testing
