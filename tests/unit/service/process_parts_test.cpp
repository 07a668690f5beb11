#include "service/assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "build_config.h"
#include "fakes/fake_world.h"
#include "pipe_probe/pipe_probe.h"
#include "platform/clock.h"
#include "platform/process_info.h"
#include "platform/system.h"
#include "service/runtime.h"
#include "service/windows/shutdown_signal.h"
#include "unit/logging/log_text.h"

namespace tavrune::service {
namespace {

TEST(ProcessParts, EveryCallGivesTheSameProcessWideRecords) {
  ProcessParts& first = processParts();
  ProcessParts& second = processParts();

  EXPECT_EQ(&first, &second);
  EXPECT_EQ(&first.helperLog, &second.helperLog);
  EXPECT_EQ(&first.sink, &second.sink);
  EXPECT_EQ(&first.serviceLog, &second.serviceLog);
  EXPECT_EQ(&first.watchdogLog, &second.watchdogLog);

  first.sink.write("[helper] seen by every caller");
  const std::vector<std::string> entries = second.sink.snapshot();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "[helper] seen by every caller\n"),
            entries.end());
}

TEST(ProcessParts, TheCoresLogLinesReachTheSinkThatLogsServes) {
  ProcessParts& parts = processParts();
  parts.coreServices.log("[ipc-out] [w4b] written by the core's logic");
  const std::vector<std::string> entries = parts.sink.snapshot();
  EXPECT_NE(
      std::find(entries.begin(), entries.end(), "[ipc-out] [w4b] written by the core's logic\n"),
      entries.end());
}

TEST(ProcessParts, ProcessEpochUsesThisProcessAndTheSystemClock) {
  const platform::SystemTime before = platform::realSystem().clock.systemNow();
  const std::uint64_t epoch = processParts().bootEpoch.value();
  EXPECT_EQ(processParts().bootEpoch.value(), epoch);
  EXPECT_EQ(epoch % 4, 0U);

  // Undo the pid to get the time of first use back (up to the masked bits); it lies after
  // 2020-01-01 and no later than now (it may be earlier than `before` if another test used it).
  const std::uint64_t pidBits = (std::uint64_t{platform::currentProcessId()} << 32);
  const std::uint64_t nanos = (epoch ^ pidBits) & 0x7FFF'FFFF'FFFF'FFFCULL;
  const std::uint64_t nowNanos = (before.ticksSince1601 - platform::kUnixEpochAsFileTime) * 100;
  EXPECT_GT(nanos, 1577836800ULL * 1'000'000'000ULL);
  EXPECT_LE(nanos, nowNanos + 60ULL * 1'000'000'000ULL);
}

bool acceptsOnTheServicePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), config::kPort}, ec);
  return !ec;
}

// The start-up page over the parts on fakes: by the time RUNNING is reported the marker is the
// sink's first line, the start-up probe has been handed to the blocking pool and the port
// accepts; a stop that came before the serving ends it with the drain. The probe tells its run in
// helper.log alone.
TEST(ServeControlApi, StartsInOrderAndStopsWithTheDrain) {
  testing::FakeWorld world(testing::FakeThreads::Mode::OwnThread,
                           std::string(owner::admittedDigest()),
                           testing::FakeClock::Advance::SleepsOnly);
  world.environment.set("ProgramData", "/pd");
  auto runtime = ServiceRuntime::create(world.threads, 1, 1);
  ASSERT_TRUE(runtime.ok()) << runtime.error().text;
  auto [sender, receiver] = makeShutdownSignal();

  std::vector<std::string> atRunning;
  const Status served = serveControlApi(
      world.parts, *runtime.value(), receiver,
      [&]() -> Status {
        const std::vector<std::string> entries = world.sink.snapshot();
        atRunning.push_back(entries.empty() ? "no line" : entries.front());
        const std::vector<std::string> names = world.threads.names();
        atRunning.push_back(std::find(names.begin(), names.end(), "blocking") != names.end()
                                ? "probe posted"
                                : "probe not posted");
        atRunning.push_back(acceptsOnTheServicePort() ? "bound" : "not bound");
        sender.send();
        return {};
      },
      [] {});
  ASSERT_TRUE(served) << served.error().fullText();
  EXPECT_EQ(atRunning, (std::vector<std::string>{"[helper] startup marker ZQ_HELPER_PORT=" +
                                                     std::string(config::kPortText) + "\n",
                                                 "probe posted", "bound"}));
  EXPECT_FALSE(acceptsOnTheServicePort()) << "the port is still open after the drain";

  // The probe's two lines, in helper.log only.
  const std::string helperLog = "/pd/Tavrune/helper.log";
  const auto hasResult = [&] {
    const auto lines = testing::messagesIn(world.files, helperLog);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with(pipe_probe::kStartupResultPrefix);
    });
  };
  for (std::size_t writes = 1; !hasResult() && world.files.waitForWrites(writes); ++writes) {
  }
  const auto lines = testing::messagesIn(world.files, helperLog);
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[0], pipe_probe::kStartupBeginLine);
  EXPECT_TRUE(lines[1].starts_with(pipe_probe::kStartupResultPrefix)) << lines[1];
  const std::vector<std::string> entries = world.sink.snapshot();
  EXPECT_TRUE(std::none_of(entries.begin(), entries.end(), [](const std::string& entry) {
    return entry.starts_with("[startup-pipe-probe]");
  }));
  runtime.value()->shutdownWithoutWaiting();
}

}  // namespace
}  // namespace tavrune::service
