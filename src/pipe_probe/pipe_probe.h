#pragma once
// The pipe probe: a named-pipe self-test run from inside the service.
//
// `runPipeProbe` takes the single-probe guard (or answers `busyResult` at once, drawing no
// number), draws the probe number n and names the pipe "TavrunePipeProbe_{pid}_{n}" in the
// platform's form (pipes.h). A worker thread then runs the probe while the caller waits:
//  1. check the name for the server side            -> "name", "ns name error: {e}"
//  2. create the first pipe instance                 -> "listener", "listener create error: {e}"
//  3. switch it to non-blocking accept               -> "listener", "set_nonblocking error: {e}"
//  4. "listener_ok"; start the echo thread (probe_worker.h) with the listener
//  5. check the name for the client side            -> "name", "client ns name error: {e}"
//  6. open the client end                            -> "connect", "client connect error: {e}"
//     and make sure that this process serves it, before anything is written to it
//        -> "connect", "client connect error: the pipe is served by another process (pid {n})"
//           or "client connect error: the pipe's server cannot be identified: {e}"
//  7. "client_connect_ok"; write the payload's frame, read a frame
//                                                     -> "roundtrip", "roundtrip io error: {e}"
//  8. a frame equal to the payload's sets "roundtrip_ok" and "ok", any other (a length above
//     kMaxFrameLength included, whose body is not read) -> "roundtrip", "payload mismatch"
// The echo side serves only a client of this process (`deps.processId`) and drops any other.
// The worker's own waits (the client open, the frame's write and read) end kWorkerDeadline after
// it began, after the requester has answered; the echo side's end at its own deadline
// (probe_worker.h), so a probe holds the guard for a bounded time whoever is at the pipe's ends.
// Each recorded failure ends the worker, after its cleanup: after step 6 failed or after step 8
// it waits for the echo thread to end (ignoring how it ended), then closes the client end (a
// client end that reached another process's server is closed first); after a failure of step 5
// the echo thread is left to end by itself. The listener closes when the echo
// thread ends (or when the worker ends, if no echo thread was started). An echo thread that
// cannot be started ends the worker without a further record. The worker releases the guard
// last of all.
//
// The caller looks for the worker's end at least every kRequesterPollInterval until
// kRequesterBudget has passed. Then it answers a copy of the result as it stands, with
// "timed_out" set and the failure ("timeout", "probe exceeded 1500ms budget") recorded unless an
// earlier one is; the worker runs on, detached, holding the guard until it ends. A worker that
// cannot be started releases the guard and is answered with the launch failure: the probe then
// has no result.
//
// Every time budget runs on `deps.clock`; threads come from `deps.threads`.
//
// Thread safety: any thread may call `runPipeProbe`; the guard lets one probe run at a time per
// state. Blocks for at most about kRequesterBudget plus one poll interval.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pipe_probe/probe_result.h"
#include "pipe_probe/probe_state.h"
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

}  // namespace tavrune::pipe_probe
