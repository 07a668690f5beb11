#pragma once
// The pipe probe: a named-pipe self-test run from inside the service, on request and once when
// the service starts.
//
// `runPipeProbe` shows whether this process can serve a named pipe and reach it as a client: it
// makes a pipe named "TavrunePipeProbe_{pid}_{n}" in the platform's form (pipes.h), opens its
// client end, sends kProbePayload's frame (frame.h) and waits for its own echo side
// (probe_worker.h) to send it back. The result (probe_result.h) tells how far the probe got
// ("listener_ok", "client_connect_ok", "roundtrip_ok" and "ok" together) and the first failure:
//   "busy"       another probe holds the guard: nothing is started and no number is drawn
//   "name"       "ns name error: {e}" / "client ns name error: {e}"
//   "listener"   "listener create error: {e}" / "set_nonblocking error: {e}"
//   "connect"    "client connect error: {e}", or the client end reached a server other than this
//                process ("...: the pipe is served by another process (pid {n})", "...: the
//                pipe's server cannot be identified: {e}"), which is then sent nothing
//   "roundtrip"  "roundtrip io error: {e}", or "payload mismatch" for any other frame (a length
//                above kMaxFrameLength included, whose body is not read)
//   "timeout"    "probe exceeded 1500ms budget", with "timed_out": the requester's
//                kRequesterBudget ran out first and it answers the result as it stood; the
//                worker runs on, detached, holding the guard until it ends
// A worker thread that cannot be started gives no result: the guard is released and the launch
// failure answered, wrapped in "starting the pipe probe worker failed".
//
// Every wait is bounded: the requester looks for the worker's end at least every
// kRequesterPollInterval until kRequesterBudget; the worker's own waits end kWorkerDeadline after
// it began and the echo side's at kEchoDeadline, so a probe holds the guard for a bounded time
// whoever is at the pipe's ends. Time runs on `deps.clock`; threads come from `deps.threads`.
//
// `PipeProbeState` is the process-wide guard and counter. The guard lets one probe run at a time:
// the requester takes it, the worker releases it when it ends. Only a probe that took the guard
// draws a number (the counter's value before its increment), so probes count on from 0 and a
// "busy" answer uses none.
//
// `runStartupPipeProbe` runs one probe and tells it in helper.log only: kStartupBeginLine, then
// "[startup-pipe-probe] result {json}" (pipeProbeJsonOrFallback), written straight to the log
// file, not through the log sink, so GET /logs never shows them. A probe without a result writes
// no result line.
//
//   PipeProbeState state;  // one for the process
//   const PipeProbeDeps deps{state, pipes, clock, threads, platform::currentProcessId()};
//   runStartupPipeProbe(helperLog, deps);                  // "[startup-pipe-probe] ..." lines
//   const Result<PipeProbeResult> result = runPipeProbe(deps);  // later, on request
//   if (result) body = pipeProbeJsonOrFallback(*result);
//
// Thread safety: any thread may call `runPipeProbe` and `runStartupPipeProbe`, and every member
// of `PipeProbeState`, at once; each call blocks for at most about kRequesterBudget plus one poll
// interval. Misuse: everything `PipeProbeDeps` refers to must outlive every worker and echo
// thread, which may outlive the call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logging/helper_log.h"
#include "pipe_probe/probe_result.h"
#include "platform/clock.h"
#include "platform/pipes.h"
#include "platform/result.h"
#include "platform/threads.h"

namespace tavrune::pipe_probe {

inline constexpr std::chrono::milliseconds kRequesterBudget{1500};
inline constexpr std::chrono::milliseconds kRequesterPollInterval{50};
inline constexpr std::chrono::milliseconds kWorkerDeadline{2000};
inline constexpr std::string_view kWorkerThreadName = "pipe-probe";
inline constexpr std::string_view kEchoThreadName = "pipe-probe-echo";
inline constexpr std::string_view kStartupBeginLine = "[startup-pipe-probe] begin";
inline constexpr std::string_view kStartupResultPrefix = "[startup-pipe-probe] result ";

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

// What a probe runs on. Everything referred to must outlive every worker and echo thread.
struct PipeProbeDeps {
  PipeProbeState& state;
  platform::PipeServices& pipes;
  const platform::Clock& clock;
  platform::ThreadLauncher& threads;
  // This process: the pipe's name, and the only process whose ends the probe talks to.
  std::uint32_t processId;
};

// "TavrunePipeProbe_{pid}_{n}", before the platform's prefix.
[[nodiscard]] std::string probePipeName(std::uint32_t processId, std::uint64_t n);

// "probe exceeded 1500ms budget".
[[nodiscard]] std::string timeoutText();

[[nodiscard]] Result<PipeProbeResult> runPipeProbe(const PipeProbeDeps& deps);

void runStartupPipeProbe(logging::HelperLog& log, const PipeProbeDeps& deps);

}  // namespace tavrune::pipe_probe
