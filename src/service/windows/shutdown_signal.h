#pragma once
// The shutdown signal: a one-shot channel without a value from the control handler to the
// control server. The receiving side completes when the sender sends, and also when the sender
// is discarded without sending.
//
// Thread safety: the sender and receiver may be used from different threads. The callback runs
// on whichever thread completes the signal (the control handler's, which the service manager
// waits for), so it only starts the stop and returns.
//
// Misuse: calling `onFired` twice and expecting both callbacks: a later call replaces an earlier
// one that has not run yet.
//
// Example (the service host keeps the sender; the control server gets the receiver):
//
//   auto [sender, receiver] = makeShutdownSignal();
//   receiver.onFired(stop);  // the control server's drain
//   sender.send();           // from the control handler; or the sender discarded unsent

#include <functional>
#include <memory>
#include <utility>

namespace tavrune::service {

class ShutdownSender;
class ShutdownReceiver;

// A connected pair.
[[nodiscard]] std::pair<ShutdownSender, ShutdownReceiver> makeShutdownSignal();

namespace detail {
struct ShutdownState;
}

class ShutdownSender {
 public:
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender();

  // Completes the receiving side; the sender is spent afterwards.
  void send();

 private:
  friend std::pair<ShutdownSender, ShutdownReceiver> makeShutdownSignal();
  explicit ShutdownSender(std::shared_ptr<detail::ShutdownState> state);
  std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownReceiver {
 public:
  // Runs `callback` once, when the signal completes (at once, on this thread, if it already has;
  // otherwise on the thread that sends or discards the sender). A later call replaces an earlier
  // callback that has not run yet.
  void onFired(std::function<void()> callback) const;
  [[nodiscard]] bool fired() const;

 private:
  friend std::pair<ShutdownSender, ShutdownReceiver> makeShutdownSignal();
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state);
  std::shared_ptr<detail::ShutdownState> state_;
};

}  // namespace tavrune::service
