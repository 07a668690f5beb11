#pragma once
// A clock on which sleeps cost no time and deadline waits move nothing.
//
// Time starts where FakeClock's does and moves only forwards, in two ways: a sleep jumps the
// clock to its deadline and returns at once, and `advance` moves it on the test's behalf.
// `waitUntil` never moves the clock: it waits (polling its condition in real time) until the
// condition holds or until the clock, moved by a sleep on another thread or by `advance`, has
// reached its deadline.
//
// So a thread that polls with sleeps runs through its whole schedule at once, while a thread
// waiting with a deadline for others keeps waiting until they are done, however slow they are in
// real time, unless a test moves the clock on purpose.
//
// Thread safety: every member may be called from any thread at once.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace tavrune::testing {

class SleepJumpClock final : public platform::Clock {
 public:
  platform::SystemTime systemNow() const override;
  platform::MonotonicTime monotonicNow() const override;
  void sleepUntil(platform::MonotonicTime deadline) const override;
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::MonotonicTime deadline,
                 const std::function<bool()>& ready) const override;

  void advance(std::chrono::nanoseconds d);
  // Monotonic time passed since construction.
  [[nodiscard]] std::chrono::nanoseconds elapsed() const;

 private:
  void advanceTo(std::int64_t target) const;

  static constexpr std::int64_t kMonoStart = 1'000'000'000'000;
  // 2025-03-01T07:05:09.042Z
  mutable std::atomic<std::uint64_t> systemTicks_{133852863090420000ULL};
  mutable std::atomic<std::int64_t> monoNanos_{kMonoStart};
};

}  // namespace tavrune::testing
