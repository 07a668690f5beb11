#pragma once
// A clock whose time moves only when told to.
//
// System and monotonic time start at fixed values and move forwards only, by `advance` and, as
// the mode says, by the waits of the code under test:
//  - Advance::AllWaits (the default): a sleep or a deadline wait that would block jumps the clock
//    straight to its deadline, so a 500 ms or 60 s wait costs no real time;
//  - Advance::SleepsOnly: a sleep jumps the clock to its deadline, but a deadline wait never moves
//    it; it waits (polling its condition in real time) until the condition holds or the clock,
//    moved by a sleep on another thread or by `advance`, reaches the deadline. A thread that polls
//    with sleeps runs through its whole schedule at once, while a thread waiting with a deadline
//    for others keeps waiting until they are done, however slow they are in real time;
//  - Advance::Never: sleeps and waits block (polling in real time) until `advance` moves the clock
//    past their deadline or the condition holds.
//
// Thread safety: every member may be called from any thread at once.

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/clock.h"

namespace tavrune::testing {

class FakeClock final : public platform::Clock {
 public:
  enum class Advance { AllWaits, SleepsOnly, Never };
  explicit FakeClock(Advance mode = Advance::AllWaits) : mode_(mode) {}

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

  Advance mode_;
  // 2025-03-01T07:05:09.042Z
  mutable std::atomic<std::uint64_t> systemTicks_{133852863090420000ULL};
  mutable std::atomic<std::int64_t> monoNanos_{1'000'000'000'000};
  static constexpr std::int64_t kMonoStart = 1'000'000'000'000;
};

}  // namespace tavrune::testing
