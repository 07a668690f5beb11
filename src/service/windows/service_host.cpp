#include "service/windows/service_host.h"

#include "build_config.h"

namespace tavrune::service {

ServiceHost::ServiceHost(ServiceHostDeps deps) : deps_(std::move(deps)) {}

int ServiceHost::runEntry() {
  const Status dispatched =
      deps_.scm.runDispatcher(std::string(config::kServiceName),
                              [this](std::vector<std::string> args) { serviceMain(args); });
  if (dispatched) return 0;
  deps_.standardError("Error: " + dispatched.error().fullText() + "\n");
  return 1;
}

void ServiceHost::serviceMain(const std::vector<std::string>& args) {
  const std::vector<std::string> ownedArgs(args);  // not used beyond this call
  if (const Status raised = deps_.raiseDescriptorLimit(); !raised) {
    deps_.serviceLog("[scm] raising the descriptor limit failed: " + raised.error().fullText());
  }
  auto runtime = deps_.makeRuntime();
  if (!runtime) {
    // No control handler is registered yet, so there is no status handle through which to report
    // this failure.
    failUnreportable("creating the asynchronous runtime failed: " + runtime.error().fullText());
    return;
  }
  runtime_ = std::move(runtime).value();
  serviceBody(*runtime_);
  // Comes after the final status report, so joining the runtime's threads does not delay that
  // report.
  runtime_->shutdownWithoutWaiting();
}

void ServiceHost::serviceBody(ServiceRuntime& runtime) {
  auto [sender, receiver] = makeShutdownSignal();
  {
    // The slot must be filled before the handler is registered: a stop that found it empty would
    // signal nothing and be lost.
    const std::lock_guard lock(senderMutex_);
    sender_.emplace(std::move(sender));
  }
  auto handle = deps_.scm.registerControlHandler(
      std::string(config::kServiceName), [this](std::uint32_t control, std::uint32_t eventType) {
        return controlHandler(control, eventType);
      });
  if (!handle) {
    failUnreportable("register control handler failed: " + std::string(kScmCallFailedText));
    return;
  }
  handle_ = handle.value();
  // Pairs with the acquire load in reportStopPending(): a handler that sees true also sees
  // handle_. A stop arriving earlier skips its status report but still sends the shutdown signal.
  handleSet_.store(true, std::memory_order_release);

  const Status served = deps_.runControlServer(
      runtime, std::move(receiver), [this] { return reportRunning(); },
      [this] { reportStopPending(); });
  if (!served) deps_.serviceLog("[scm] service body failed: " + served.error().fullText());

  Status stopped;
  {
    // From here on a stop control changes nothing: its STOP_PENDING would replace the final
    // status.
    const std::lock_guard lock(reportMutex_);
    // Flag and final report share one critical section, so a STOP_PENDING already under way
    // finishes first and a later one sees the flag.
    stoppedReported_ = true;
    stopped = reportStatus(served ? stoppedCleanReport() : stoppedFailedReport());
  }
  if (!stopped) failUnreportable("report Stopped failed: " + std::string(kScmCallFailedText));
}

std::uint32_t ServiceHost::controlHandler(std::uint32_t control, std::uint32_t /*eventType*/) {
  switch (control) {
    case kControlStop:
      // Reported before the signal can set off the drain, whose own reports then carry the later
      // checkpoints.
      reportStopPending();
      signalShutdown();
      return kNoError;
    case kControlPreshutdown:
      (void)deps_.shutdownProxyCleanup();  // skipped without a trace when it has no runtime
      // The shutdown signal waits for the proxy cleanup above to return.
      reportStopPending();
      signalShutdown();
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    default:
      // Controls without a case of their own, kControlShutdown among them, are answered as not
      // implemented.
      return kErrorCallNotImplemented;
  }
}

Status ServiceHost::reportStatus(const StatusRecord& record) {
  return deps_.scm.setStatus(handle_, toServiceStatus(record));
}

Status ServiceHost::reportRunning() {
  if (reportStatus(runningReport())) return {};
  const std::string error(kScmCallFailedText);
  deps_.serviceLog("[scm] report Running failed after successful bind: " + error);
  return plainError("report Running failed: " + error);
}

void ServiceHost::reportStopPending() {
  if (!handleSet_.load(std::memory_order_acquire)) return;
  const std::lock_guard lock(reportMutex_);
  if (stoppedReported_) return;
  (void)reportStatus(stopPendingReport(stopCheckpoint_++));
}

void ServiceHost::signalShutdown() {
  std::optional<ShutdownSender> taken;
  {
    const std::lock_guard lock(senderMutex_);
    // The sender is taken under the lock but fired outside it, because send() can run the
    // receiver's callback on this thread. A second stop finds the slot empty and sends nothing.
    taken.swap(sender_);
  }
  if (taken) taken->send();
}

// Where the injected exitProcess returns, control comes back to the caller, so a caller with steps
// left must return by itself, as serviceMain() does.
void ServiceHost::failUnreportable(std::string_view detail) {
  deps_.serviceLog("[scm] unreportable failure, terminating to release the EXE: " +
                   std::string(detail));
  deps_.exitProcess(1);
}

}  // namespace tavrune::service
