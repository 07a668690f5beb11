// The whole watchdog over fakes of the platform: the loop, the ownership check, the marker files,
// the registry and the cleanup together, on a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "watchdog_test_support.h"

namespace tavrune::watchdog {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::kKey;
using testsupport::kLock;
using testsupport::kMarker;
using testsupport::kSid;

class WatchdogCourse : public ::testing::Test {
 protected:
  void runLoopFor(nanoseconds limit) {
    world_.sleeper.stopAfter(limit, world_.io);
    boost::asio::co_spawn(world_.io, world_.assembled.watchdog().watchdogLoop(),
                          boost::asio::detached);
    world_.io.run();
  }

  testsupport::WatchdogWorld world_;
};

TEST_F(WatchdogCourse, AGuiClientThatCrashesWhileItsProxyIsOn) {
  world_.liveGuiClient();
  const auto serverBefore = world_.registry.value(kKey, "ProxyServer");
  world_.sleeper.onWake = [this](nanoseconds elapsed) {
    if (elapsed == 120s) world_.files.release(kLock);  // the GUI client is gone
  };

  runLoopFor(181s);

  const std::string observed = "observed alive: sid=" + kSid + " pid=4242 proxy=127.0.0.1:8080";
  EXPECT_EQ(world_.lines.lines(),
            (std::vector<std::string>{
                observed,
                "bail(Startup): gui-alive",
                observed,
                "bail(Periodic): gui-alive",
                "pending(Periodic): residue suspected, awaiting 30s confirmation",
                "cleaned ProxyEnable=0 (after-confirmation): observed alive 60000ms ago pid=4242",
                // The cleanup dropped the observation, and the check looks for it before it
                // reads the registry.
                "bail(Periodic): no-prior-observation-or-stale",
            }));
  EXPECT_EQ(world_.lines.times(), (std::vector<nanoseconds>{60s, 60s, 90s, 90s, 120s, 150s, 180s}));
  EXPECT_EQ(world_.proxyEnable(), 0U);
  EXPECT_EQ(world_.registry.value(kKey, "ProxyServer"), serverBefore);
  EXPECT_FALSE(world_.files.exists(kMarker));
  EXPECT_EQ(world_.internet.options(), (std::vector<std::uint32_t>{39, 37}));
  using Asked = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(world_.portProbe.asked(),
            (std::vector<Asked>{{"127.0.0.1", 8080}, {"127.0.0.1", 8080}}));
}

TEST_F(WatchdogCourse, AProxyTheUserChangedIsNeverSwitchedOff) {
  world_.liveGuiClient();
  world_.sleeper.onWake = [this](nanoseconds elapsed) {
    if (elapsed == 90s) {
      world_.files.release(kLock);
      world_.registry.putText(kKey, "ProxyServer", u"127.0.0.1:3128");
    }
  };
  runLoopFor(151s);
  EXPECT_EQ(world_.lines.lines(),
            (std::vector<std::string>{
                "observed alive: sid=" + kSid + " pid=4242 proxy=127.0.0.1:8080",
                "bail(Startup): gui-alive",
                "bail(Periodic): registry-changed-since-observation",
                "bail(Periodic): no-prior-observation-or-stale",
                "bail(Periodic): no-prior-observation-or-stale",
            }));
  EXPECT_EQ(world_.proxyEnable(), 1U);
  EXPECT_TRUE(world_.files.exists(kMarker));
}

TEST_F(WatchdogCourse, NobodyAtTheConsoleKeepsTheLoopSilent) {
  world_.liveGuiClient();
  world_.console.setSid(std::nullopt);
  runLoopFor(300s);
  EXPECT_TRUE(world_.lines.lines().empty());
  EXPECT_EQ(world_.proxyEnable(), 1U);
}

// The loop on a multi-threaded runtime and PRESHUTDOWN cleanups on another thread at the same
// time: they share the observation table, the pending slot and the fakes, and each cleanup still
// switches the proxy off exactly once. (Run under ThreadSanitizer too.)
TEST_F(WatchdogCourse, TheLoopAndShutdownCleanupsRunSideBySide) {
  world_.liveGuiClient();
  boost::asio::io_context runtime{3};
  auto work = boost::asio::make_work_guard(runtime);
  startWatchdogLoop(world_.assembled.watchdog(), runtime);
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i)
    workers.emplace_back([&runtime] { runtime.run(); });

  // Bounded in real time only as a safety net: the loop's first checks come at once on the fake
  // clock.
  const auto loopHasChecked = [this] {
    for (const auto& line : world_.lines.lines()) {
      if (line.starts_with("bail(")) return true;
    }
    return false;
  };
  for (int i = 0; i < 10000 && !loopHasChecked(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(loopHasChecked());

  constexpr int kCleanups = 40;
  for (int i = 0; i < kCleanups; ++i) {
    world_.registry.putDword(kKey, "ProxyEnable", 1);
    world_.files.setFile(kMarker, testsupport::markerFor("127.0.0.1:8080"));
    ASSERT_TRUE(runShutdownCleanupOnOwnRuntime(world_.assembled.watchdog()));
    ASSERT_EQ(world_.proxyEnable(), 0U);
  }
  runtime.stop();
  for (auto& worker : workers)
    worker.join();

  const std::string observed = "observed alive: sid=" + kSid + " pid=4242 proxy=127.0.0.1:8080";
  int cleaned = 0;
  int loopChecks = 0;
  for (const auto& line : world_.lines.lines()) {
    if (line.starts_with("cleaned ProxyEnable=0 (direct): observed alive ")) {
      ++cleaned;
    } else if (line == "bail(Startup): gui-alive" || line == "bail(Periodic): gui-alive") {
      ++loopChecks;
    } else {
      EXPECT_EQ(line, observed);
    }
  }
  EXPECT_EQ(cleaned, kCleanups);
  EXPECT_GT(loopChecks, 0);  // counted over the whole run, so also those during the cleanups
}

}  // namespace
}  // namespace tavrune::watchdog
