#include "pipe_probe/pipe_probe.h"

#include <memory>
#include <mutex>
#include <utility>

#include "logging/line_cut.h"
#include "pipe_probe/probe_worker.h"

namespace tavrune::pipe_probe {
namespace {

// Releases the guard unless dismissed: the requester's duty until a worker has taken it over.
class GuardRelease {
 public:
  explicit GuardRelease(PipeProbeState& state) : state_(&state) {}
  GuardRelease(const GuardRelease&) = delete;
  GuardRelease& operator=(const GuardRelease&) = delete;
  ~GuardRelease() {
    if (state_ != nullptr) state_->releaseGuard();
  }
  void dismiss() { state_ = nullptr; }

 private:
  PipeProbeState* state_;
};

}  // namespace

std::string probePipeName(std::uint32_t processId, std::uint64_t n) {
  return "TavrunePipeProbe_" + std::to_string(processId) + "_" + std::to_string(n);
}

std::string timeoutText() {
  return "probe exceeded " + std::to_string(kRequesterBudget.count()) + "ms budget";
}

Result<PipeProbeResult> runPipeProbe(const PipeProbeDeps& deps) {
  if (!deps.state.tryTakeGuard()) return busyResult();
  GuardRelease release(deps.state);

  const std::uint64_t n = deps.state.takeNumber();
  const std::string pipeName = deps.pipes.fullName(probePipeName(deps.processId, n));
  auto record = std::make_shared<ProbeRecord>();
  record->result.pipeName = pipeName;

  // The worker gets its own copy of deps because it can outlive this call; the copy still refers
  // to the same state, pipes, clock and launcher.
  const Status started =
      deps.threads.launch(std::string(kWorkerThreadName), [deps, pipeName, record] {
        try {
          runProbeWorker(deps, pipeName, *record);
        } catch (...) {
          // an abnormal end of the worker: its result is what it recorded until then
        }
        // Released before the end is announced, so that a requester that sees the end and probes
        // again does not find this probe's guard still taken.
        deps.state.releaseGuard();
        record->markEnded();
      });
  if (!started) return started.error().wrap("starting the pipe probe worker failed");
  // From here the worker alone releases the guard; a second release could free one that a later
  // probe has already taken.
  release.dismiss();

  const platform::Clock& clock = deps.clock;
  const auto deadline = clock.monotonicNow() + kRequesterBudget;
  std::unique_lock lock(record->mutex);
  // The end is tested before the deadline, so a worker that finishes during the last wait still
  // gets its real result returned. Waits are not shortened to the deadline: one begun at 1490 ms
  // may last until 1540 ms.
  while (!record->workerEnded) {
    const auto now = clock.monotonicNow();
    if (now >= deadline) {
      // The timeout is marked on this copy only, so the shared record stays as the worker left it.
      PipeProbeResult copy = record->result;
      lock.unlock();
      copy.timedOut = true;
      recordFailure(copy, kLayerTimeout, timeoutText());
      return copy;
    }
    (void)clock.waitUntil(record->ended, lock, now + kRequesterPollInterval,
                          [&record] { return record->workerEnded; });
  }
  return record->result;
}

void runStartupPipeProbe(logging::HelperLog& log, const PipeProbeDeps& deps) {
  log.append(kStartupBeginLine);
  const Result<PipeProbeResult> result = runPipeProbe(deps);
  if (!result) return;
  log.append(
      logging::cutLine(std::string(kStartupResultPrefix) + pipeProbeJsonOrFallback(*result)));
}

}  // namespace tavrune::pipe_probe
