#pragma once
// The outbound log mirror: a queue of at most 64 lines and one worker thread, "ipc-out-mirror",
// that appends each queued line to helper.log. Created on the first hand-off; if the worker
// cannot be started the mirror stays disabled and says so once in the recent-log ring, with the
// entry "[ipc-out-mirror] disabled: worker spawn failed: {error}\n" (in the form of line_cut.h).
//
// Lines reach helper.log in hand-off order; each file line's time stamp is the time the worker
// writes it. When the queue already holds 64 lines the newest line is dropped, and counted: once
// the worker has written the last line queued before the drops (so the queue has room again), it
// writes "[helper] log mirror dropped {n} line(s)" to helper.log, n being the lines dropped since
// that line was queued. So a gap in helper.log is never silent, and the note stands where the
// lines are missing, also when no other line follows. The ring keeps the dropped lines (the sink
// stores them before the hand-off). A line lost otherwise (an allocation failing in the hand-off)
// is not counted.
//
// Lifetime: the process's mirror is never destroyed and its worker never joined. Destroying a
// mirror (tests) drops the lines still queued, waits until the worker has finished the line it
// is writing (so a blocked file write must be released first) and lets the worker end.
//
// Thread safety: `handOff` may be called from any thread, never blocks (concurrent first callers
// wait only for the one-time start of the worker) and never throws. It must not be called with
// the ring's lock held.

#include <cstddef>
#include <memory>
#include <string>

namespace tavrune::platform {
class ThreadLauncher;
}

namespace tavrune::logging {

class HelperLog;
class LogRing;

class OutboundMirror {
 public:
  static constexpr std::size_t kCapacity = 64;
  OutboundMirror(HelperLog& log, LogRing& ring, platform::ThreadLauncher& threads);
  ~OutboundMirror();
  OutboundMirror(const OutboundMirror&) = delete;
  OutboundMirror& operator=(const OutboundMirror&) = delete;

  void handOff(std::string line);

 private:
  struct State;
  // Implementation is free; shared with the worker thread, which outlives nothing it needs.
  std::shared_ptr<State> state_;

  // Creates the queue's worker; runs once, on the first hand-off.
  void start();
  static void runWorker(const std::shared_ptr<State>& state);
};

}  // namespace tavrune::logging
