#pragma once
// The two ends of a probe's pipe: the worker, which opens the listener and the client end and
// sends the payload's frame, and the echo side, which sends the frame back to the probe's own
// client, and to nobody else. pipe_probe.h gives what a probe answers and when.
//
// `ProbeRecord` is the result the worker shares with the requester, under its mutex, with the
// worker's end: the worker records into it, the requester waits on `ended` and copies the result.
// A copy taken under the mutex is consistent: it never holds a layer without its text.
//
// `runProbeWorker` runs the probe on the calling thread (the worker thread), including its
// cleanup; the echo side runs on an echo thread of its own from `deps.threads`. It neither
// releases the guard nor marks the end: the thread body does both, in that order, after it
// returns. A recorded failure ends it after its cleanup: once the client end failed to open, or
// after the round trip, it waits for the echo thread to end (however that ended) and then closes
// the client end; a client end that reached another process's server is closed first, unwritten,
// before the wait; after a client-name failure the echo thread is left to end by itself. The
// listener closes when the echo thread ends, or with the worker when no echo thread was started;
// an echo thread that cannot be started ends the worker without a further record.
//
// `runEchoSide` serves one frame on `listener`, until kEchoDeadline after it began on `clock`.
// It polls for a client every kAcceptPollInterval; a client of a process other than
// `ownProcessId`, or of one that cannot be told, is closed at once, unread and unanswered. It
// ends with kAcceptTimeoutText when no client of its own came in time, with frameTooLong for a
// length above kMaxFrameLength (before any of the body is read), with platform::kTimedOutText
// when its client sends or reads too little before the deadline, and with any accept or I/O
// error as it is; after writing the frame back unchanged it succeeds. The connection is closed
// when it returns; the listener stays open, its owner closes it.
//
//   PipeListener& listener = ...;  // non-blocking, named for this probe
//   const Status ended = runEchoSide(listener, clock, platform::currentProcessId());
//   // !ended.ok(): ended.error().text is "accept timeout", "frame length ... limit", ...
//
// Thread safety: `ProbeRecord` may be used from any thread; `runProbeWorker` and `runEchoSide`
// block the calling thread for at most their deadline, and the listener serialises its own calls.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pipe_probe/pipe_probe.h"
#include "pipe_probe/probe_result.h"
#include "platform/clock.h"
#include "platform/pipes.h"
#include "platform/result.h"

namespace tavrune::pipe_probe {

inline constexpr std::chrono::milliseconds kEchoDeadline{1200};
inline constexpr std::chrono::milliseconds kAcceptPollInterval{50};
inline constexpr std::string_view kAcceptTimeoutText = "accept timeout";

struct ProbeRecord {
  std::mutex mutex;
  std::condition_variable ended;
  PipeProbeResult result;    // under mutex
  bool workerEnded = false;  // under mutex

  void record(std::string_view layer, std::string text);
  void set(bool PipeProbeResult::*flag);
  void markEnded();
};

void runProbeWorker(const PipeProbeDeps& deps, const std::string& pipeName, ProbeRecord& record);

[[nodiscard]] Status runEchoSide(platform::PipeListener& listener, const platform::Clock& clock,
                                 std::uint32_t ownProcessId);

}  // namespace tavrune::pipe_probe
