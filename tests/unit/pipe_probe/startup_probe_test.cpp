/*
 * Runs the startup probe against in-memory pipes, threads and files, then reads back the log it
 * wrote. The probe logs a begin line first and a result line after it, and the tests compare the
 * complete list of messages, so an extra or missing line fails. They cover a successful probe, a
 * busy one, one that yields no result and one whose result cannot be serialized.
 */
#include "pipe_probe/startup_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_threads.h"
#include "fakes/memory_pipes.h"
#include "unit/logging/log_text.h"

namespace tavrune::pipe_probe {
namespace {

using testing::MemoryPipes;

// Must match the path the log builds from the fixture's values: ProgramData is /pd and the folder
// name is Tavrune.
const std::string kLogPath = "/pd/Tavrune/helper.log";

class StartupProbeTest : public ::testing::Test {
 protected:
  // The 31 is also given to the fake pipes, and it shows up in the expected pipe name,
  // TavrunePipeProbe_31_0.
  void run() { runStartupPipeProbe(log_, {state_, pipes_, probeClock_, threads_, 31}); }
  std::vector<std::string> lines() const { return testing::messagesIn(fs_, kLogPath); }

  testing::FakeFileSystem fs_;
  testing::FakeEnvironment env_{"ProgramData", "/pd"};
  testing::FakeClock logClock_;
  // Built from the log clock, file system and environment, so those members must stay declared
  // above it: members are initialized in declaration order.
  logging::HelperLog log_{logClock_, fs_, env_, "Tavrune"};
  PipeProbeState state_;
  MemoryPipes pipes_{31};
  testing::FakeClock probeClock_{testing::FakeClock::Advance::SleepsOnly};
  testing::FakeThreads threads_;
};

TEST_F(StartupProbeTest, WritesTheBeginLineThenTheResultAsJson) {
  run();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[startup-pipe-probe] begin",
                         R"([startup-pipe-probe] result {"ok":true,"listener_ok":true,)"
                         R"("client_connect_ok":true,"roundtrip_ok":true,"timed_out":false,)"
                         R"("error_layer":null,"error":null,)"
                         R"("pipe_name":"\\\\.\\pipe\\TavrunePipeProbe_31_0"})"}));
}

TEST_F(StartupProbeTest, WritesABusyResultWhileAnotherProbeRuns) {
  // The test holds the guard itself and does not give it back, so the run finds a probe already
  // under way.
  ASSERT_TRUE(state_.tryTakeGuard());
  run();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[startup-pipe-probe] begin",
                         R"([startup-pipe-probe] result {"ok":false,"listener_ok":false,)"
                         R"("client_connect_ok":false,"roundtrip_ok":false,"timed_out":false,)"
                         R"("error_layer":"busy","error":"another pipe probe is still running",)"
                         R"("pipe_name":""})"}));
}

TEST_F(StartupProbeTest, AProbeWithoutAResultWritesOnlyTheBeginLine) {
  // One thread launch fails, which leaves no result to report; the begin line is already written
  // by then.
  threads_.failLaunches(testing::FakeThreads::resourceExhausted(), 1);
  run();
  EXPECT_EQ(lines(), std::vector<std::string>{"[startup-pipe-probe] begin"});
}

TEST_F(StartupProbeTest, AResultWithoutJsonWritesTheSerializeFailure) {
  // The 0xff byte in the error text is not UTF-8, so the result line carries the fallback object.
  pipes_.fail(MemoryPipes::Step::Create, Error{5, "denied \xff (os error 5)", {}});
  run();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[startup-pipe-probe] begin",
                         R"([startup-pipe-probe] result {"error":"probe serialize failed"})"}));
}

}  // namespace
}  // namespace tavrune::pipe_probe
