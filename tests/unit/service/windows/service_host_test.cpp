#include "service/windows/service_host.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_service_control.h"
#include "platform/system.h"

namespace tavrune::service {
namespace {

using platform::ServiceStatus;
using testing::FakeServiceControl;
using namespace std::chrono_literals;

constexpr ServiceStatus kRunning{0x10, 4, 0x101, 0, 0, 0, 0};
// Accepts no controls while stopping, and gives a wait hint of 5000 ms.
constexpr ServiceStatus kStopPending{0x10, 3, 0, 0, 0, 0, 5000};
// The same report at a later checkpoint of one stop.
constexpr ServiceStatus stopPendingAt(std::uint32_t checkPoint) {
  // A copy with only the checkpoint changed; kStopPending itself is checkpoint 0, the first report
  // of a stop.
  ServiceStatus status = kStopPending;
  status.checkPoint = checkPoint;
  return status;
}
constexpr ServiceStatus kStoppedClean{0x10, 1, 0, 0, 0, 0, 0};
// 1066 says that the reason is in the next field, the service-specific code, here 1.
constexpr ServiceStatus kStoppedFailed{0x10, 1, 0, 1066, 1, 0, 0};

TEST(StatusRecord, ConvertsEveryReportToItsServiceStatus) {
  EXPECT_EQ(toServiceStatus(runningReport()), kRunning);
  EXPECT_EQ(toServiceStatus(stopPendingReport()), kStopPending);
  EXPECT_EQ(toServiceStatus(stoppedCleanReport()), kStoppedClean);
  EXPECT_EQ(toServiceStatus(stoppedFailedReport()), kStoppedFailed);
}

TEST(StatusRecord, WaitHintIsWholeMillisecondsRoundedDown) {
  StatusRecord record = stopPendingReport();
  // One nanosecond short of 2 ms gives 1.
  record.waitHint = 1'999'999ns;
  EXPECT_EQ(toServiceStatus(record).waitHint, 1U);
  record.waitHint = 2s + 999'999ns;
  EXPECT_EQ(toServiceStatus(record).waitHint, 2000U);
  // The service's own code 7 goes into the specific field, and the general exit code becomes 1066
  // to point there.
  record.exitCode = ServiceSpecificExit{7};
  EXPECT_EQ(toServiceStatus(record).win32ExitCode, 1066U);
  EXPECT_EQ(toServiceStatus(record).serviceSpecificExitCode, 7U);
}

// A host over the fake service manager whose control server is a script given by each test.
class HostFixture : public ::testing::Test {
 public:
  using ServerScript = std::function<Status(ShutdownReceiver, const std::function<Status()>&)>;

  ServiceHostDeps deps() {
    return ServiceHostDeps{
        .scm = scm,
        .serviceLog = [this](std::string_view line) { record(serviceLog, line); },
        .standardError = [this](std::string_view text) { record(standardError, text); },
        .makeRuntime = [this]() -> Result<std::unique_ptr<ServiceRuntime>> {
          record(startSteps, "runtime");
          if (runtimeError) return *runtimeError;
          return ServiceRuntime::create(platform::realSystem().threads, 1);
        },
        .runControlServer =
            [this](ServiceRuntime&, ShutdownReceiver shutdown,
                   const std::function<Status()>& reportRunning,
                   const std::function<void()>& reportStopping) {
              stopping = reportStopping;
              return server(std::move(shutdown), reportRunning);
            },
        .shutdownProxyCleanup =
            [this] {
              record(events, "cleanup");
              return true;
            },
        .exitProcess = [this](int code) { exitCodes.push_back(code); },
        .raiseDescriptorLimit = [this]() -> Status {
          record(startSteps, "descriptor limit");
          if (limitError) return *limitError;
          return {};
        },
    };
  }

  void record(std::vector<std::string>& into, std::string_view text) {
    // Controls may arrive on another thread than the one in runEntry, so the shared vectors are
    // filled under the lock.
    const std::lock_guard lock(mutex);
    into.emplace_back(text);
  }

  // Reports RUNNING, then serves until the shutdown signal fires.
  static Status serveUntilShutdown(ShutdownReceiver shutdown,
                                   const std::function<Status()>& reportRunning) {
    // Passes a failed report on as the server's own failure, which the host then logs and turns
    // into a failed stop.
    if (Status running = reportRunning(); !running) return running;
    std::promise<void> fired;
    // A handler set after the signal has fired runs at once, so a stop that came earlier does not
    // leave the wait below hanging. The promise is captured by reference and must live until that
    // wait is over.
    shutdown.onFired([&] { fired.set_value(); });
    fired.get_future().wait();
    return {};
  }

  FakeServiceControl scm;
  std::mutex mutex;
  std::vector<std::string> serviceLog;
  std::vector<std::string> standardError;
  std::vector<std::string> events;
  // The callback only records the code and does not end the process, so runEntry still returns in
  // the tests that expect an exit.
  std::vector<int> exitCodes;
  // Start-up steps in the order the host took them.
  std::vector<std::string> startSteps;
  std::optional<Error> runtimeError;
  std::optional<Error> limitError;
  // The default script; tests that need another flow replace it before runEntry.
  ServerScript server = serveUntilShutdown;
  std::function<void()> stopping;  // the host's word that the drain goes on, once it ran
};

TEST_F(HostFixture, StopAfterRunningGivesStopPendingThenStoppedClean) {
  scm.onReport = [this](const ServiceStatus& status) {
    if (status.currentState == kServiceRunning) {
      // Sent from a thread of its own, so the RUNNING report does not wait for the control to be
      // handled. The stop may come before or after the server sets its handler; serveUntilShutdown
      // copes with both.
      std::thread([this] { EXPECT_EQ(scm.sendControl(kControlStop), kNoError); }).detach();
    }
  };
  ServiceHost host(deps());
  EXPECT_EQ(host.runEntry(), 0);
  EXPECT_EQ(scm.reports(), (std::vector{kRunning, kStopPending, kStoppedClean}));
  EXPECT_EQ(scm.registeredNames(),
            (std::vector<std::string>{"TavruneHelperService", "TavruneHelperService"}));
  EXPECT_TRUE(serviceLog.empty());
  EXPECT_TRUE(exitCodes.empty());
}

// Stop controls after STOPPED (natively: further SIGTERMs while the runtime shuts down) leave the
// final status as it is, so a clean stop stays clean.
TEST_F(HostFixture, StopControlsAfterStoppedChangeNothing) {
  scm.onReport = [this](const ServiceStatus& status) {
    if (status.currentState == kServiceRunning) {
      std::thread([this] { EXPECT_EQ(scm.sendControl(kControlStop), kNoError); }).detach();
    }
  };
  ServiceHost host(deps());
  EXPECT_EQ(host.runEntry(), 0);
  // Still answered with kNoError, though the list of reports below does not grow.
  EXPECT_EQ(scm.sendControl(kControlStop), kNoError);
  EXPECT_EQ(scm.sendControl(kControlPreshutdown), kNoError);
  EXPECT_EQ(scm.sendControl(kControlStop), kNoError);
  EXPECT_EQ(scm.reports(), (std::vector{kRunning, kStopPending, kStoppedClean}));
  EXPECT_TRUE(exitCodes.empty());
}

TEST_F(HostFixture, StopBeforeTheBindStillReportsRunningThenStops) {
  server = [this](ShutdownReceiver shutdown, const std::function<Status()>& reportRunning) {
    // The signal fires before RUNNING has been reported. The server reports it all the same, then
    // finds the signal already fired and returns.
    EXPECT_EQ(scm.sendControl(kControlStop), kNoError);
    return serveUntilShutdown(std::move(shutdown), reportRunning);
  };
  ServiceHost host(deps());
  EXPECT_EQ(host.runEntry(), 0);
  EXPECT_EQ(scm.reports(), (std::vector{kStopPending, kRunning, kStoppedClean}));
}

TEST_F(HostFixture, SecondStopReportsStopPendingButSendsNothing) {
  int fired = 0;
  server = [&](ShutdownReceiver shutdown, const std::function<Status()>& reportRunning) {
    EXPECT_TRUE(reportRunning());
    // Counts how often the signal fires; the three controls that follow must bring it to one.
    shutdown.onFired([&] { ++fired; });
    EXPECT_EQ(scm.sendControl(kControlStop), kNoError);
    EXPECT_EQ(scm.sendControl(kControlPreshutdown), kNoError);
    EXPECT_EQ(scm.sendControl(kControlStop), kNoError);
    return Status{};
  };
  ServiceHost host(deps());
  EXPECT_EQ(host.runEntry(), 0);
  EXPECT_EQ(fired, 1);
  // Each further control repeats STOP_PENDING with the next checkpoint, 0, 1, 2, so the service
  // manager sees progress.
  EXPECT_EQ(scm.reports(), (std::vector{kRunning, kStopPending, stopPendingAt(1), stopPendingAt(2),
                                        kStoppedClean}));
  // Only the preshutdown control runs the cleanup; the two plain stops do not.
  EXPECT_EQ(events, std::vector<std::string>{"cleanup"});
}

TEST_F(HostFixture, ADrainThatLastsAdvancesTheStopPendingCheckpointUntilStopped) {
  server = [&](ShutdownReceiver shutdown, const std::function<Status()>& reportRunning) {
    EXPECT_TRUE(reportRunning());
    // Gives checkpoint 0; the two words from the drain then give 1 and 2.
    EXPECT_EQ(scm.sendControl(kControlStop), kNoError);
    // The drain goes on for a while and says so twice.
    stopping();
    stopping();
    (void)shutdown;
    return Status{};
  };
  ServiceHost host(deps());
  EXPECT_EQ(host.runEntry(), 0);
  EXPECT_EQ(scm.reports(), (std::vector{kRunning, kStopPending, stopPendingAt(1), stopPendingAt(2),
                                        kStoppedClean}));
  // After STOPPED, a late word from the drain reports nothing.
  stopping();
  // Still the five reports from before: a report after STOPPED would bring a finished service back
  // to STOP_PENDING.
  EXPECT_EQ(scm.reports().size(), 5U);
}

struct ControlCase {
  const char* name;
  std::uint32_t control;
  // The answer the service manager gets back for the control.
  std::uint32_t result;
  // Also stands for the shutdown signal: a control that reports STOP_PENDING must have fired it as
  // well.
  bool reportsStopPending;
  bool runsCleanup;
};

class ControlTable : public HostFixture, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlTable, AnswersAndActsAsTheTableSays) {
  const ControlCase c = GetParam();
  bool firedAtAnswer = false;
  server = [&](ShutdownReceiver shutdown, const std::function<Status()>& reportRunning) {
    EXPECT_TRUE(reportRunning());
    EXPECT_EQ(scm.sendControl(c.control), c.result);
    // Read straight after the answer, so the signal has to fire while the control is being
    // handled, not at some later time.
    firedAtAnswer = shutdown.fired();
    return Status{};
  };
  ServiceHost host(deps());
  EXPECT_EQ(host.runEntry(), 0);
  std::vector expected{kRunning};
  // STOP_PENDING belongs between the other two; without it the service goes straight from RUNNING
  // to STOPPED, because the script returns by itself.
  if (c.reportsStopPending) expected.push_back(kStopPending);
  expected.push_back(kStoppedClean);
  EXPECT_EQ(scm.reports(), expected);
  EXPECT_EQ(firedAtAnswer, c.reportsStopPending);
  EXPECT_EQ(events.size(), c.runsCleanup ? 1U : 0U);
}

// Stop and preshutdown are answered with 0 and acted on. Interrogate is also answered with 0 but
// brings no new report. The other three are answered with 120 and change nothing, so the service
// keeps running.
INSTANTIATE_TEST_SUITE_P(Controls, ControlTable,
                         ::testing::Values(ControlCase{"Stop", 1, 0, true, false},
                                           ControlCase{"Preshutdown", 15, 0, true, true},
                                           ControlCase{"Interrogate", 4, 0, false, false},
                                           ControlCase{"Shutdown", 5, 120, false, false},
                                           ControlCase{"Pause", 2, 120, false, false},
                                           ControlCase{"UserDefined128", 128, 120, false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HostFixture, PreshutdownRunsTheCleanupBeforeReportingStopPending) {
  std::vector<std::size_t> reportsAtCleanup;
  server = [&](ShutdownReceiver, const std::function<Status()>& reportRunning) {
    EXPECT_TRUE(reportRunning());
    EXPECT_EQ(scm.sendControl(kControlPreshutdown), std::optional<std::uint32_t>(kNoError));
    return Status{};
  };
  auto d = deps();
  d.shutdownProxyCleanup = [&] {
    // Counts the reports at the moment of the cleanup, which is how the order of cleanup and
    // STOP_PENDING can be checked.
    reportsAtCleanup.push_back(scm.reports().size());
    return false;  // no runtime for the cleanup: the stop goes on regardless
  };
  ServiceHost host(std::move(d));
  EXPECT_EQ(host.runEntry(), 0);
  EXPECT_EQ(reportsAtCleanup, std::vector<std::size_t>{1});  // only RUNNING so far
  EXPECT_EQ(scm.reports(), (std::vector{kRunning, kStopPending, kStoppedClean}));
}

TEST_F(HostFixture, ControlServerFailureIsLoggedAndReportedAsServiceSpecificOne) {
  server = [](ShutdownReceiver, const std::function<Status()>&) -> Status {
    // Each wrap puts its text in front, so the log line reads from the bind down to the system's
    // message.
    return Error{98, "Address already in use (os error 98)", {}}
        .wrap("error creating server listener")
        .wrap("bind 127.0.0.1:47991 failed");
  };
  ServiceHost host(deps());
  // The failure has reached the service manager as a status, so the entry itself still returns 0.
  EXPECT_EQ(host.runEntry(), 0);
  // No RUNNING comes first, as this script fails before it calls the callback.
  EXPECT_EQ(scm.reports(), std::vector{kStoppedFailed});
  EXPECT_EQ(serviceLog,
            std::vector<std::string>{
                "[scm] service body failed: bind 127.0.0.1:47991 failed: error creating "
                "server listener: Address already in use (os error 98)"});
}

TEST_F(HostFixture, TheDescriptorLimitIsRaisedBeforeTheRuntimeStarts) {
  server = [](ShutdownReceiver, const std::function<Status()>& running) { return running(); };
  ServiceHost host(deps());
  EXPECT_EQ(host.runEntry(), 0);
  EXPECT_EQ(startSteps, (std::vector<std::string>{"descriptor limit", "runtime"}));
  EXPECT_TRUE(serviceLog.empty());
}

TEST_F(HostFixture, AFailureToRaiseTheDescriptorLimitIsLoggedAndTheServiceRunsOn) {
  // Unlike a failed runtime, this error is not fatal: it costs one log line, and the service still
  // reports RUNNING and stops clean.
  limitError = Error{1, "Operation not permitted (os error 1)", {}};
  server = [](ShutdownReceiver, const std::function<Status()>& running) { return running(); };
  ServiceHost host(deps());
  EXPECT_EQ(host.runEntry(), 0);
  EXPECT_EQ(scm.reports(), (std::vector{kRunning, kStoppedClean}));
  EXPECT_EQ(serviceLog, std::vector<std::string>{"[scm] raising the descriptor limit failed: "
                                                 "Operation not permitted (os error 1)"});
  EXPECT_TRUE(exitCodes.empty());
}

TEST_F(HostFixture, RunningReportFailureStopsWithBothLines) {
  // A report for a listed state fails and does not show up in scm.reports(), so RUNNING is absent
  // below.
  scm.failingStates = {kServiceRunning};
  ServiceHost host(deps());
  EXPECT_EQ(host.runEntry(), 0);
  EXPECT_EQ(scm.reports(), std::vector{kStoppedFailed});
  // Two lines for one failure: the first is written where the report fails, the second when the
  // script hands the error back as its result.
  EXPECT_EQ(
      serviceLog,
      (std::vector<std::string>{
          "[scm] report Running failed after successful bind: I/O error in a Windows API call",
          "[scm] service body failed: report Running failed: I/O error in a Windows API call"}));
}

TEST_F(HostFixture, StopPendingReportFailureIsIgnoredAndTheSignalStillFires) {
  // The stop must not depend on this report. If its failure held the signal back,
  // serveUntilShutdown would wait for ever and the test would hang.
  scm.failingStates = {kServiceStopPending};
  scm.onReport = [this](const ServiceStatus& status) {
    if (status.currentState == kServiceRunning) {
      std::thread([this] { EXPECT_EQ(scm.sendControl(kControlStop), kNoError); }).detach();
    }
  };
  ServiceHost host(deps());
  EXPECT_EQ(host.runEntry(), 0);
  EXPECT_EQ(scm.reports(), (std::vector{kRunning, kStoppedClean}));
  EXPECT_TRUE(serviceLog.empty());
}

struct UnreportableCase {
  const char* name;
  // Runs on the fixture before the host is built, and sets the one failure of the case.
  std::function<void(HostFixture&)> arrange;
  // What was reported successfully before the failure; empty when the host did not get as far as
  // RUNNING.
  std::vector<ServiceStatus> reports;
  std::string line;
};

class Unreportable : public HostFixture, public ::testing::WithParamInterface<UnreportableCase> {};

TEST_P(Unreportable, LogsTheDetailAndExitsWithOne) {
  GetParam().arrange(*this);
  ServiceHost host(deps());
  EXPECT_EQ(host.runEntry(), 0);
  EXPECT_EQ(scm.reports(), GetParam().reports);
  // Stops the test here if nothing was logged, since back() on an empty vector is undefined.
  ASSERT_FALSE(serviceLog.empty());
  EXPECT_EQ(serviceLog.back(), GetParam().line);
  // The exit code goes through the callback; the return value of runEntry stays 0.
  EXPECT_EQ(exitCodes, std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Unreportable,
    ::testing::Values(
        UnreportableCase{"Runtime",
                         [](HostFixture& f) {
                           f.runtimeError = Error{11, "no threads", {}};
                         },
                         {},
                         "[scm] unreportable failure, terminating to release the EXE: creating the "
                         "asynchronous runtime failed: no threads"},
        UnreportableCase{"Register",
                         [](HostFixture& f) {
                           // The expected line holds neither the code nor the text "x": a failed
                           // registration is logged with a fixed message.
                           f.scm.registerError = Error{1063, "x", {}};
                         },
                         {},
                         "[scm] unreportable failure, terminating to release the EXE: register "
                         "control handler failed: I/O error in a Windows API call"},
        UnreportableCase{"Stopped",
                         [](HostFixture& f) {
                           // RUNNING gets through and only the final report fails, so the service
                           // manager still believes that the service runs.
                           f.scm.failingStates = {kServiceStopped};
                           // Returns right after RUNNING, so the host reaches the STOPPED report
                           // without needing a stop control.
                           f.server = [](ShutdownReceiver, const std::function<Status()>& running) {
                             return running();
                           };
                         },
                         {kRunning},
                         "[scm] unreportable failure, terminating to release the EXE: report "
                         "Stopped failed: I/O error in a Windows API call"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HostFixture, DispatcherFailurePrintsErrorAndReturnsOne) {
  // The connection to the service manager fails, so the service body does not run: there are no
  // status reports and no service log lines.
  scm.dispatcherError = Error{
      1063, "The service process could not connect to the service controller. (os error 1063)", {}};
  ServiceHost host(deps());
  // Here the entry returns 1 and the message goes to standard error, as no service status can
  // carry it.
  EXPECT_EQ(host.runEntry(), 1);
  EXPECT_EQ(standardError,
            std::vector<std::string>{"Error: The service process could not connect to the "
                                     "service controller. (os error 1063)\n"});
  EXPECT_TRUE(serviceLog.empty());
  EXPECT_TRUE(scm.reports().empty());
}

TEST(ShutdownSignal, CompletesWhenTheSenderIsDiscardedWithoutSending) {
  auto [sender, receiver] = makeShutdownSignal();
  int fired = 0;
  // Set while the sender is still there; the sender is then moved into an inner scope and
  // destroyed unsent.
  receiver.onFired([&] { ++fired; });
  { const ShutdownSender discarded = std::move(sender); }
  // Losing the sender counts as a shutdown, so a server waiting on the receiver is not left
  // waiting for ever.
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(receiver.fired());
  receiver.onFired([&] { ++fired; });  // already fired: runs at once
  EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace tavrune::service
