#pragma once
// The pipe probe's process-wide state: the single-probe guard and the probe counter.
//
// The guard is taken by the requester (`tryTakeGuard`, a compare-and-exchange from false to
// true) and released by the probe's worker when it ends (`releaseGuard`, a store of false), so a
// worker that outlives its requester keeps later probes out. Only a probe that took the guard
// draws a number (`takeNumber`: the counter's value before its increment), so a "busy" answer
// uses none.
//
// Thread safety: every member may be called from any thread at once.

#include <atomic>
#include <cstdint>

namespace tavrune::pipe_probe {

class PipeProbeState {
 public:
  [[nodiscard]] bool tryTakeGuard() {
    bool expected = false;
    return guard_.compare_exchange_strong(expected, true);
  }
  void releaseGuard() { guard_.store(false); }
  [[nodiscard]] bool guardTaken() const { return guard_.load(); }

  [[nodiscard]] std::uint64_t takeNumber() { return counter_.fetch_add(1); }

 private:
  std::atomic<bool> guard_{false};
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace tavrune::pipe_probe
