#include "logging/service_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_threads.h"
#include "log_text.h"
#include "logging/helper_log.h"

namespace tavrune::logging {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeEnvironment;
using testing::FakeFileSystem;
using testing::FakeThreads;
using testing::fileLine;
using testing::kFakeStamp;
using testing::messagesIn;

using testing::kLogPath;

// Destroyed bottom-up: writes are released, then the launcher joins the "scm-log" threads, then
// the log they wrote to goes.
struct Writer {
  explicit Writer(FakeClock::Advance mode) : clock(mode) {}
  ~Writer() { fs.unblockWrites(); }

  FakeFileSystem fs;
  FakeEnvironment env{"ProgramData", "/pd"};
  FakeClock clock;
  HelperLog log{clock, fs, env, "Tavrune"};
  FakeThreads threads;
  ServiceLogWriter writer{log, threads, clock};
};

TEST(ServiceLogWriter, WritesOnAThreadOfItsOwnAndWaitsForIt) {
  // This clock never moves on its own, so the writer can only return once the line is written.
  Writer w(FakeClock::Advance::Never);

  w.writer.write("[scm] starting");
  w.writer.write("[scm] running");

  EXPECT_EQ(w.fs.contents(kLogPath),
            fileLine(kFakeStamp, "[scm] starting") + fileLine(kFakeStamp, "[scm] running"));
  EXPECT_EQ(w.threads.names(), (std::vector<std::string>{"scm-log", "scm-log"}));
  EXPECT_EQ(w.clock.elapsed(), 0ns);
}

TEST(ServiceLogWriter, ALongLineReachesTheFileCut) {
  Writer w(FakeClock::Advance::Never);
  w.writer.write("[scm] service body failed: " + std::string(10000, 'x'));
  EXPECT_EQ(w.fs.contents(kLogPath),
            fileLine(kFakeStamp, "[scm] service body failed: " + std::string(4096 - 27, 'x') +
                                     " ... [5931 bytes cut]"));
}

// An error text may carry any byte (a system message ends with CR LF): each line stays one line,
// escaped, and one of control bytes only is cut to the bound after escaping.
TEST(ServiceLogWriter, ControlBytesReachTheFileEscapedAndWithinTheBound) {
  Writer w(FakeClock::Advance::Never);
  w.writer.write("[scm] service body failed: gone\r\n2020-01-01T00:00:00.000Z\t[scm] FORGED");
  w.writer.write("[scm] service body failed: " + std::string(3000, '\r'));

  std::string cut = "[scm] service body failed: ";
  for (int i = 0; i < 2034; ++i)
    cut += "\\r";  // one more would pass the bound by one byte
  cut += " ... [1932 bytes cut]";
  EXPECT_EQ(w.fs.contents(kLogPath),
            fileLine(kFakeStamp,
                     "[scm] service body failed: gone\\r\\n2020-01-01T00:00:00.000Z"
                     "\\t[scm] FORGED") +
                fileLine(kFakeStamp, cut));
}

TEST(ServiceLogWriter, ABlockedWriteHoldsTheCallerFor500MillisecondsPerLine) {
  Writer w(FakeClock::Advance::AllWaits);
  w.fs.blockWrites();

  w.writer.write("[scm] stopping");
  EXPECT_EQ(w.clock.elapsed(), 500ms);
  w.writer.write("[scm] stopped");
  EXPECT_EQ(w.clock.elapsed(), 1000ms);
  EXPECT_EQ(messagesIn(w.fs, kLogPath), std::vector<std::string>{});

  // The threads finish their writes on their own once the file lets them.
  w.fs.unblockWrites();
  ASSERT_TRUE(w.fs.waitForWrites(2));
  std::vector<std::string> written = messagesIn(w.fs, kLogPath);
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"[scm] stopped", "[scm] stopping"}));
}

TEST(ServiceLogWriter, AThreadThatCannotStartLosesItsLineWithoutWaiting) {
  // An advancing clock: a writer that waited anyway would show 500 ms here.
  Writer w(FakeClock::Advance::AllWaits);
  w.threads.failLaunches(FakeThreads::resourceExhausted(), 1);

  w.writer.write("[scm] lost");
  EXPECT_EQ(w.clock.elapsed(), 0ns);
  EXPECT_EQ(w.threads.attempts(), 1U);
  EXPECT_TRUE(w.fs.files().empty());
  EXPECT_EQ(w.fs.calls(FakeFileSystem::Op::OpenAppend), 0U);

  w.writer.write("[scm] kept");
  ASSERT_TRUE(w.fs.waitForWrites(1));
  EXPECT_EQ(messagesIn(w.fs, kLogPath), std::vector<std::string>{"[scm] kept"});
}

}  // namespace
}  // namespace tavrune::logging
