#pragma once
// A clock whose time moves only when told to.
//
// System and monotonic time start at fixed values and move by `advance`. In auto-advance mode
// (the default) a sleep or a deadline wait that would block jumps the clock straight to its
// deadline, so a 500 ms or 60 s wait costs no real time; with auto-advance off a wait blocks
// (polling its condition in real time) until `advance` moves the clock past the deadline or the
// condition holds.

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/clock.h"

namespace tavrune::testing {

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(bool autoAdvance = true) : autoAdvance_(autoAdvance) {}

  platform::SystemTime systemNow() const override;
  platform::MonotonicTime monotonicNow() const override;
  void sleepUntil(platform::MonotonicTime deadline) const override;
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::MonotonicTime deadline,
                 const std::function<bool()>& ready) const override;

  void advance(std::chrono::nanoseconds d);
  void setSystemTime(platform::SystemTime t);
  // Monotonic time passed since construction.
  [[nodiscard]] std::chrono::nanoseconds elapsed() const;

 private:
  void advanceTo(platform::MonotonicTime t) const;

  bool autoAdvance_;
  // 2025-03-01T07:05:09.042Z
  mutable std::atomic<std::uint64_t> systemTicks_{133852863090420000ULL};
  mutable std::atomic<std::int64_t> monoNanos_{1'000'000'000'000};
  static constexpr std::int64_t kMonoStart = 1'000'000'000'000;
};

}  // namespace tavrune::testing
