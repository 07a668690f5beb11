// The PRESHUTDOWN control of the service host running the watchdog's shutdown cleanup, through
// the replaceable service manager layer (the real one never delivers it under Wine).
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_service_control.h"
#include "platform/system.h"
#include "service/windows/service_host.h"
#include "unit/watchdog/watchdog_test_support.h"

namespace tavrune::watchdog {
namespace {

using platform::ServiceStatus;
using service::kControlPreshutdown;
using service::kControlStop;
using testsupport::kKey;
using testsupport::kMarker;
using testsupport::kSid;

constexpr std::uint32_t kRunningState = 4;

class PreshutdownTest : public ::testing::Test {
 protected:
  // Runs the service until RUNNING, sends `control` from another thread as the dispatcher would,
  // and records, for every status report, how many watchdog lines had been written by then.
  void runAndSend(std::uint32_t control) {
    scm_.onReport = [this, control](const ServiceStatus& status) {
      {
        const std::lock_guard lock(mutex_);
        linesAtReport_.emplace_back(status.currentState, world_.lines.lines().size());
      }
      if (status.currentState == kRunningState) {
        std::thread([this, control] { (void)scm_.sendControl(control); }).detach();
      }
    };
    service::ServiceHost host(deps());
    EXPECT_EQ(host.runEntry(), 0);
  }

  service::ServiceHostDeps deps() {
    return service::ServiceHostDeps{
        scm_,
        [](std::string_view) {},
        [](std::string_view) {},
        [] { return service::ServiceRuntime::create(platform::realSystem().threads, 1); },
        [](service::ServiceRuntime&, service::ShutdownReceiver shutdown,
           const std::function<Status()>& reportRunning, const std::function<void()>&) -> Status {
          if (Status running = reportRunning(); !running) return running;
          std::mutex m;
          std::condition_variable cv;
          bool fired = false;
          shutdown.onFired([&] {
            const std::lock_guard lock(m);
            fired = true;
            cv.notify_all();
          });
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return fired; });
          return {};
        },
        [this] { return runShutdownCleanupOnOwnRuntime(world_.assembled.watchdog()); },
        [](int) {},
        []() -> Status { return {}; },
    };
  }

  std::vector<std::pair<std::uint32_t, std::size_t>> linesAtReport() {
    const std::lock_guard lock(mutex_);
    return linesAtReport_;
  }

  testing::FakeServiceControl scm_;
  testsupport::WatchdogWorld world_;
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::size_t>> linesAtReport_;
};

TEST_F(PreshutdownTest, AGuiClientStillRunningIsPromotedThenCleanedAtOnce) {
  // A fresh service: nothing observed yet, the GUI client holds its lock.
  world_.liveGuiClient();
  runAndSend(kControlPreshutdown);

  EXPECT_EQ(world_.lines.lines(),
            (std::vector<std::string>{
                "observed alive: sid=" + kSid + " pid=4242 proxy=127.0.0.1:8080",
                "cleaned ProxyEnable=0 (direct): observed alive 0ms ago pid=4242",
            }));
  EXPECT_EQ(world_.proxyEnable(), 0U);
  EXPECT_FALSE(world_.files.exists(kMarker));
  EXPECT_TRUE(world_.portProbe.asked().empty());
  // RUNNING, then STOP_PENDING only once the cleanup had written its lines, then STOPPED.
  EXPECT_EQ(linesAtReport(),
            (std::vector<std::pair<std::uint32_t, std::size_t>>{{4, 0}, {3, 2}, {1, 2}}));
}

TEST_F(PreshutdownTest, NobodyAtTheConsoleWritesNothing) {
  world_.liveGuiClient();
  world_.console.setSid(std::nullopt);
  runAndSend(kControlPreshutdown);
  EXPECT_TRUE(world_.lines.lines().empty());
  EXPECT_EQ(world_.proxyEnable(), 1U);
  EXPECT_EQ(linesAtReport(),
            (std::vector<std::pair<std::uint32_t, std::size_t>>{{4, 0}, {3, 0}, {1, 0}}));
}

TEST_F(PreshutdownTest, StopRunsNoWatchdogWork) {
  world_.liveGuiClient();
  runAndSend(kControlStop);
  EXPECT_TRUE(world_.lines.lines().empty());
  EXPECT_EQ(world_.proxyEnable(), 1U);
  EXPECT_TRUE(world_.files.exists(kMarker));
  EXPECT_EQ(world_.files.calls(testing::FakeSharedFiles::Op::Attributes), 0U);
}

}  // namespace
}  // namespace tavrune::watchdog
