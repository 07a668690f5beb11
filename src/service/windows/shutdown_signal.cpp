/*
 * Implements a one-shot signal between a sender and a receiver that share one mutex-guarded state.
 * Whichever comes second, the firing or the registration of a callback, runs the callback, so
 * neither order loses it. Destroying a sender or assigning over it also fires its signal.
 */
#include "service/windows/shutdown_signal.h"

#include <mutex>

namespace tavrune::service {
namespace detail {

struct ShutdownState {
  std::mutex mutex;
  bool fired = false;              // under mutex
  std::function<void()> callback;  // under mutex

  void fire() {
    std::function<void()> run;
    {
      const std::lock_guard lock(mutex);
      if (fired) return;
      fired = true;
      // Moved out under the lock and run after it, so the callback may itself call fired() or
      // onFired() without deadlocking.
      run = std::move(callback);
    }
    if (run) run();
  }
};

}  // namespace detail

std::pair<ShutdownSender, ShutdownReceiver> makeShutdownSignal() {
  auto state = std::make_shared<detail::ShutdownState>();
  return {ShutdownSender(state), ShutdownReceiver(state)};
}

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    send();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  send();
}

void ShutdownSender::send() {
  // Moving state_ out leaves it null, so a repeated send, or the destructor after a send, does
  // nothing.
  if (auto state = std::move(state_)) state->fire();
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}

void ShutdownReceiver::onFired(std::function<void()> callback) const {
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      // Before the signal fires, a later registration replaces the earlier one.
      state_->callback = std::move(callback);
      return;
    }
  }
  callback();
}

bool ShutdownReceiver::fired() const {
  const std::lock_guard lock(state_->mutex);
  return state_->fired;
}

}  // namespace tavrune::service
