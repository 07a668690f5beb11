#pragma once
// Time, as the service's logic sees it.
//
// Two clocks: system time (wall clock, for log time stamps and the boot epoch) as 100-ns ticks
// since 1601-01-01 UTC, the unit GetSystemTimePreciseAsFileTime gives; and monotonic time for
// every deadline and budget. Sleeps and deadline waits go through the same interface so that a
// test clock can make a 500 ms or 60 s wait take no real time.
//
// Thread safety: every member may be called from any thread at once.
//
// Misuse: measuring a deadline or a budget in system time (it may jump); sleeping or waiting with
// std::this_thread or a condition variable's own timed wait (a test clock cannot drive those).
//
// Example:
//
//   const MonotonicTime deadline = clock.monotonicNow() + budget;
//   while (!done() && timeLeft(clock, deadline) > std::chrono::nanoseconds::zero()) {
//     clock.sleepFor(kPollInterval);
//   }

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tavrune::platform {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

struct SystemTime {
  std::uint64_t ticksSince1601 = 0;  // 100-ns units
  friend bool operator==(SystemTime, SystemTime) = default;
};

using MonotonicTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  [[nodiscard]] virtual SystemTime systemNow() const = 0;
  [[nodiscard]] virtual MonotonicTime monotonicNow() const = 0;

  // Blocks the calling thread until `deadline` on this clock.
  virtual void sleepUntil(MonotonicTime deadline) const = 0;

  // Waits on `cv` (with `lock` held on entry and on return) until `ready()` holds or `deadline`
  // on this clock has passed. Returns `ready()`.
  virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         MonotonicTime deadline, const std::function<bool()>& ready) const = 0;

  void sleepFor(std::chrono::nanoseconds d) const { sleepUntil(monotonicNow() + d); }
};

// Time left until `deadline`, never below zero.
[[nodiscard]] inline std::chrono::nanoseconds timeLeft(const Clock& clock, MonotonicTime deadline) {
  const auto now = clock.monotonicNow();
  return now >= deadline ? std::chrono::nanoseconds::zero()
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

// Whole milliseconds of `d`, truncated.
[[nodiscard]] inline std::uint64_t wholeMillis(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000ULL;
}

}  // namespace tavrune::platform
