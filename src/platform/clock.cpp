#include "platform/clock.h"

#include <thread>

#include "platform/no_destructor.h"
#include "platform/real_services.h"
#include "platform/system_time.h"

namespace tavrune::platform {
namespace {

class RealClock final : public Clock {
 public:
  SystemTime systemNow() const override { return detail::readSystemTime(); }
  MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  void sleepUntil(MonotonicTime deadline) const override {
    // A deadline already passed returns without sleeping.
    std::this_thread::sleep_until(deadline);
  }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 MonotonicTime deadline, const std::function<bool()>& ready) const override {
    // The predicate is checked with the lock held, before waiting and after each wake-up, so
    // spurious wake-ups are harmless; at the deadline its last value is returned.
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

const Clock& systemClock() {
  static const NoDestructor<RealClock> clock;
  return *clock;
}

}  // namespace tavrune::platform
