#include "logging/watchdog_log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_file_system.h"
#include "log_text.h"
#include "logging/helper_log.h"

namespace tavrune::logging {
namespace {

using testing::FakeClock;
using testing::FakeEnvironment;
using testing::FakeFileSystem;
using testing::fileLine;
using testing::kFakeStamp;

using testing::kLogPath;

class WatchdogLogTest : public ::testing::Test {
 protected:
  FakeFileSystem fs;
  FakeEnvironment env{"ProgramData", "/pd"};
  FakeClock clock;
  HelperLog log{clock, fs, env, "Tavrune"};
  // What `capturing` wrote to standard error, one entry a write.
  std::vector<std::string> standardError;
  WatchdogLog capturing{log, [this](std::string_view text) {
                          standardError.emplace_back(text);
                          return Status{};
                        }};
};

TEST_F(WatchdogLogTest, WritesTaggedLineToStandardErrorAndToTheFile) {
  capturing.write("proxy disabled");

  EXPECT_EQ(standardError, std::vector<std::string>{"[watchdog] proxy disabled\n"});
  EXPECT_EQ(fs.contents(kLogPath), fileLine(kFakeStamp, "[watchdog] proxy disabled"));
}

// A proxy setting is the user's own text: a long one gives a cut line, on both outputs.
TEST_F(WatchdogLogTest, ALongLineIsCutForStandardErrorAndTheFile) {
  capturing.write("bail(ProxyServer=" + std::string(5000, 'p') + ")");
  const std::string cut =
      "[watchdog] bail(ProxyServer=" + std::string(4096 - 28, 'p') + " ... [933 bytes cut]";
  EXPECT_EQ(standardError, std::vector<std::string>{cut + "\n"});
  EXPECT_EQ(fs.contents(kLogPath), fileLine(kFakeStamp, cut));
}

// A proxy setting may hold any byte: it cannot end the line or reach a terminal as a control, on
// either output, and a long one full of control bytes still keeps the bound once escaped.
TEST_F(WatchdogLogTest, ControlBytesAreEscapedForStandardErrorAndTheFile) {
  capturing.write("bail(ProxyServer=p\r\n2020-01-01T00:00:00.000Z\t[helper] FORGED\x1b[2J)");
  capturing.write("bail(ProxyServer=" + std::string(5000, '\n') + ")");

  const std::string first =
      "[watchdog] bail(ProxyServer=p\\r\\n2020-01-01T00:00:00.000Z\\t[helper] FORGED\\x1b[2J)";
  std::string second = "[watchdog] bail(ProxyServer=";
  for (int i = 0; i < 2034; ++i)
    second += "\\n";  // 28 + 2 x 2034 = 4096
  second += " ... [5933 bytes cut]";
  EXPECT_EQ(standardError, (std::vector<std::string>{first + "\n", second + "\n"}));
  EXPECT_EQ(fs.contents(kLogPath), fileLine(kFakeStamp, first) + fileLine(kFakeStamp, second));
}

TEST_F(WatchdogLogTest, AFailingStandardErrorStillLetsTheLineReachTheFile) {
  struct Case {
    const char* name;
    WatchdogLog::StandardErrorWriter writer;
  };
  // The two ways a writer can go wrong: returning an error status and throwing. write() must
  // absorb both.
  const Case cases[] = {
      {"fails",
       [](std::string_view) {
         return Status(Error{32, "Broken pipe (os error 32)", {}});
       }},
      {"throws", [](std::string_view) -> Status { throw std::runtime_error("stream gone"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchdogLog watchdog(log, c.writer);
    EXPECT_NO_THROW(watchdog.write(std::string("check ") + c.name));
  }
  EXPECT_EQ(fs.contents(kLogPath), fileLine(kFakeStamp, "[watchdog] check fails") +
                                       fileLine(kFakeStamp, "[watchdog] check throws"));
}

TEST_F(WatchdogLogTest, DefaultWriterIsTheProcessStandardError) {
  // Without a second argument the line goes to the real stderr, hence the capture around write().
  WatchdogLog watchdog(log);

  ::testing::internal::CaptureStderr();
  watchdog.write("console user has no proxy");
  const std::string captured = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(captured, "[watchdog] console user has no proxy\n");
  EXPECT_EQ(fs.contents(kLogPath), fileLine(kFakeStamp, "[watchdog] console user has no proxy"));
}

}  // namespace
}  // namespace tavrune::logging
