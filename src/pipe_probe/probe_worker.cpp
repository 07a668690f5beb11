#include "pipe_probe/probe_worker.h"

#include <memory>
#include <string>
#include <utility>

#include "pipe_probe/frame.h"

namespace tavrune::pipe_probe {
namespace {

bool connectedFromProcess(const platform::PipeStream& connection, std::uint32_t processId) {
  const auto peer = connection.peerProcessId();
  return peer && *peer == processId;
}

Result<std::unique_ptr<platform::PipeStream>> acceptOwnClient(platform::PipeListener& listener,
                                                              const platform::Clock& clock,
                                                              platform::MonotonicTime deadline,
                                                              std::uint32_t ownProcessId) {
  for (;;) {
    TAVRUNE_ASSIGN_OR_RETURN(auto accepted, listener.tryAccept());
    const bool someone = accepted != nullptr;
    if (someone && connectedFromProcess(*accepted, ownProcessId)) return accepted;
    accepted.reset();  // a stranger's connection: closed unread
    if (clock.monotonicNow() >= deadline) return plainError(kAcceptTimeoutText);
    // Another client may wait right behind a stranger's; only an empty poll waits.
    if (!someone) clock.sleepFor(kAcceptPollInterval);
  }
}

// The echo thread's end, which the worker may wait for.
class EchoEnd {
 public:
  void finish() {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between a waiter's check
      // of done_ and its going to sleep.
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers an echo thread that finished before the worker got here. The wait has
    // no deadline, so it relies on finish() being called.
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // under mutex_
};

// Whether this process serves the pipe the client end reached; records the failure when not.
bool servedByOwnProcess(const platform::PipeStream& client, std::uint32_t processId,
                        ProbeRecord& record) {
  // A pipe name is visible to other processes, so a successful connect does not prove that the
  // probe's own listener answered. An owner that cannot be read counts as a failure too.
  const auto server = client.peerProcessId();
  if (!server) {
    record.record(kLayerConnect, std::string(kConnectPrefix) + std::string(kUnknownServerText) +
                                     ": " + server.error().fullText());
    return false;
  }
  // With processId 1200 and a server process 3400, the error reads "client connect error: the pipe
  // is served by another process (pid 3400)".
  if (*server != processId) {
    record.record(kLayerConnect, std::string(kConnectPrefix) + std::string(kForeignServerText) +
                                     " (pid " + std::to_string(*server) + ")");
    return false;
  }
  return true;
}

// Sends one frame and reads one back, all against the same absolute deadline, so time spent
// writing shortens what is left for reading.
void roundTrip(platform::PipeStream& client, const platform::Clock& clock,
               platform::MonotonicTime deadline, ProbeRecord& record) {
  const auto ioError = [&record](const Error& e) {
    record.record(kLayerRoundtrip, std::string(kRoundtripIoPrefix) + e.fullText());
  };
  if (Status sent = writeFrame(client, kProbePayload, clock, deadline); !sent) {
    return ioError(sent.error());
  }
  auto length = readFrameLength(client, clock, deadline);
  if (!length) return ioError(length.error());
  // Not the payload whatever follows; its body is not worth reading.
  if (*length > kMaxFrameLength) {
    return record.record(kLayerRoundtrip, std::string(kPayloadMismatchText));
  }
  auto body = readFrameBody(client, *length, clock, deadline);
  if (!body) return ioError(body.error());
  if (*body != kProbePayload) {
    return record.record(kLayerRoundtrip, std::string(kPayloadMismatchText));
  }
  // Both flags change under one lock, so a requester copying the result never sees one without the
  // other.
  const std::lock_guard lock(record.mutex);
  record.result.roundtripOk = true;
  record.result.ok = true;
}

}  // namespace

void ProbeRecord::record(std::string_view layer, std::string text) {
  const std::lock_guard lock(mutex);
  recordFailure(result, layer, std::move(text));
}

void ProbeRecord::set(bool PipeProbeResult::*flag) {
  const std::lock_guard lock(mutex);
  result.*flag = true;
}

void ProbeRecord::markEnded() {
  {
    // Changed under the mutex so that a requester about to wait cannot miss it. The notification
    // comes after the unlock, so the record must stay alive until notify_all has returned.
    const std::lock_guard lock(mutex);
    workerEnded = true;
  }
  ended.notify_all();
}

void runProbeWorker(const PipeProbeDeps& deps, const std::string& pipeName, ProbeRecord& record) {
  platform::PipeServices& pipes = deps.pipes;
  const platform::Clock& clock = deps.clock;
  // One deadline, fixed before the first step, bounds the connect and the round trip together.
  const auto deadline = clock.monotonicNow() + kWorkerDeadline;
  if (Status name = pipes.checkServerName(pipeName); !name) {
    return record.record(kLayerName, std::string(kServerNamePrefix) + name.error().fullText());
  }
  auto created = pipes.createListener(pipeName);
  if (!created) {
    return record.record(kLayerListener,
                         std::string(kListenerCreatePrefix) + created.error().fullText());
  }
  std::shared_ptr<platform::PipeListener> listener = std::move(created).value();
  if (Status nonBlocking = listener->setNonBlocking(); !nonBlocking) {
    return record.record(kLayerListener,
                         std::string(kNonBlockingPrefix) + nonBlocking.error().fullText());
  }
  // Recorded before the client side starts, so a later connect or round-trip failure still shows
  // that the listener worked.
  record.set(&PipeProbeResult::listenerOk);

  // From here on the echo thread alone holds the listener, and closes it when it ends.
  auto echoEnd = std::make_shared<EchoEnd>();
  // The thread holds its own shares of the listener and EchoEnd because the worker can return
  // without waiting for it. The clock is captured by reference and must outlive the thread.
  const Status echoStarted = deps.threads.launch(
      std::string(kEchoThreadName),
      [listener, echoEnd, &clock = deps.clock, processId = deps.processId]() mutable {
        // Swallowing every exception lets control reach finish() below; otherwise the worker would
        // stay in wait() forever.
        try {
          // How the echo side ended is not reported.
          (void)runEchoSide(*listener, clock, processId);
        } catch (...) {
          // an abnormal end of the echo side is an end like any other
        }
        // The thread gives up the listener before signalling, so the worker does not resume while
        // this share is still held.
        listener.reset();
        echoEnd->finish();
      });
  listener.reset();
  if (!echoStarted) return;

  if (Status name = pipes.checkClientName(pipeName); !name) {
    return record.record(kLayerName, std::string(kClientNamePrefix) + name.error().fullText());
  }
  // timeLeft turns the deadline into a remaining duration and gives zero once it has passed, never
  // a negative timeout.
  auto client = pipes.openClient(pipeName, platform::timeLeft(clock, deadline));
  if (!client) {
    record.record(kLayerConnect, std::string(kConnectPrefix) + client.error().fullText());
    return echoEnd->wait();
  }
  if (!servedByOwnProcess(**client, deps.processId, record)) {
    client->reset();  // nothing was written to that server
    return echoEnd->wait();
  }
  record.set(&PipeProbeResult::clientConnectOk);
  roundTrip(**client, clock, deadline, record);
  // The client end stays open until the echo side has ended, so the echo thread does not see it
  // close while still running.
  echoEnd->wait();
  client->reset();
}

Status runEchoSide(platform::PipeListener& listener, const platform::Clock& clock,
                   std::uint32_t ownProcessId) {
  const auto deadline = clock.monotonicNow() + kEchoDeadline;
  TAVRUNE_ASSIGN_OR_RETURN(const auto connection,
                           acceptOwnClient(listener, clock, deadline, ownProcessId));
  platform::PipeStream& stream = *connection;

  TAVRUNE_ASSIGN_OR_RETURN(const std::uint32_t length, readFrameLength(stream, clock, deadline));
  if (length > kMaxFrameLength) return frameTooLong(length);
  TAVRUNE_ASSIGN_OR_RETURN(const auto body, readFrameBody(stream, length, clock, deadline));
  return writeFrame(stream, body, clock, deadline);
}

}  // namespace tavrune::pipe_probe
