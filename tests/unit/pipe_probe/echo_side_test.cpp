#include "pipe_probe/echo_side.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "pipe_probe/frame.h"
#include "platform/clock.h"
#include "platform/pipes.h"
#include "scripted_pipe.h"

namespace tavrune::pipe_probe {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedListener;
using testing::ScriptedStream;
using testing::StreamLog;

// The echo side over a scripted listener on a clock whose sleeps take no time.
class EchoSideTest : public ::testing::Test {
 protected:
  // A connection whose client sends `reads`; what the echo side writes lands in `log_`.
  std::unique_ptr<platform::PipeStream> client(std::vector<Result<std::string>> reads,
                                               std::optional<Error> writeFailure = std::nullopt) {
    // No process id is passed here, so the stream's default peer counts as the echo side's own
    // process; the stranger tests pass 777 or an error instead. The stream is handed over to the
    // listener, while the shared log stays readable after the stream is gone.
    return std::make_unique<ScriptedStream>(std::move(reads), log_, std::move(writeFailure));
  }

  testing::FakeClock clock_;
  ScriptedListener listener_;
  std::shared_ptr<StreamLog> log_ = std::make_shared<StreamLog>();
};

TEST_F(EchoSideTest, EchoesTheFrameToAClientThatCameOnTheThirdPoll) {
  listener_.push(ScriptedListener::NoClient{});
  listener_.push(ScriptedListener::NoClient{});
  listener_.push(client({frameBytes(kProbePayload)}));

  const Status ended = runEchoSide(listener_, clock_);
  ASSERT_TRUE(ended.ok()) << ended.error().text;
  EXPECT_EQ(log_->written, frameBytes(kProbePayload));
  EXPECT_TRUE(log_->closed);
  EXPECT_EQ(listener_.attempts(), 3U);
  EXPECT_EQ(clock_.elapsed(), 100ms);  // two polls of 50 ms
}

TEST_F(EchoSideTest, GivesUpWithAnAcceptTimeoutAfter1200Ms) {
  const Status ended = runEchoSide(listener_, clock_);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text, "accept timeout");
  // Polled at 0, 50, ..., 1200 ms: the last poll is the one at the deadline.
  EXPECT_EQ(listener_.attempts(), 25U);
  EXPECT_EQ(clock_.elapsed(), 1200ms);
}

TEST_F(EchoSideTest, AnAcceptErrorEndsItAtOnce) {
  listener_.push(ScriptedListener::NoClient{});
  listener_.push(Error{231, "All pipe instances are busy. (os error 231)", {}});
  const Status ended = runEchoSide(listener_, clock_);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text, "All pipe instances are busy. (os error 231)");
  EXPECT_EQ(listener_.attempts(), 2U);
  EXPECT_EQ(clock_.elapsed(), 50ms);
}

TEST_F(EchoSideTest, EchoesFramesUpToTheLimitUnchanged) {
  for (const std::string& body : {std::string(), std::string("x"), std::string(512, 'z')}) {
    log_->written.clear();
    listener_.push(client({frameBytes(body)}));
    const Status ended = runEchoSide(listener_, clock_);
    ASSERT_TRUE(ended.ok()) << body.size() << ": " << ended.error().text;
    EXPECT_EQ(log_->written, frameBytes(body)) << body.size();
  }
}

TEST_F(EchoSideTest, ALengthAboveTheLimitEndsItBeforeReadingTheBody) {
  for (const std::uint32_t length : {513U, 0x7FFFFFFFU, 0xFFFFFFFFU}) {
    log_->written.clear();
    log_->bytesRead = 0;
    std::string header;
    for (const std::byte b : encodeFrameLength(length))
      header.push_back(static_cast<char>(b));
    listener_.push(client({header, std::string("body bytes")}));
    const Status ended = runEchoSide(listener_, clock_);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().text,
              "frame length " + std::to_string(length) + " exceeds the 512-byte limit");
    EXPECT_EQ(log_->bytesRead, 4U) << length;
    EXPECT_EQ(log_->written, "") << length;
  }
}

TEST_F(EchoSideTest, IoErrorsEndItWithTheirText) {
  struct Case {
    const char* name;
    std::vector<Result<std::string>> reads;
    std::optional<Error> writeFailure;
    std::string error;
  };
  const Error broken{109, "The pipe has been ended. (os error 109)", {}};
  const std::vector<Case> cases{
      {"LengthCutShort", {std::string("\x15\0", 2)}, std::nullopt, "failed to fill whole buffer"},
      {"BodyCutShort",
       {frameBytes(kProbePayload).substr(0, 10)},
       std::nullopt,
       "failed to fill whole buffer"},
      {"ReadError", {Result<std::string>(broken)}, std::nullopt, broken.text},
      {"WriteError", {frameBytes(kProbePayload)}, broken, broken.text},
  };
  for (const auto& c : cases) {
    listener_.push(client(c.reads, c.writeFailure));
    const Status ended = runEchoSide(listener_, clock_);
    ASSERT_FALSE(ended.ok()) << c.name;
    EXPECT_EQ(ended.error().text, c.error) << c.name;
  }
}

// Over the operating system's pipe: a peer that announces a 4 GiB frame is refused after the
// four length bytes, before anything is read or allocated for the body, and gets nothing back.
TEST(EchoSideOverSystemPipe, AFourGibibyteAnnouncementIsRefusedUnread) {
  platform::PipeServices& pipes = platform::systemPipes();
  const std::string name =
      pipes.fullName("TavruneEchoSideTest_" + std::to_string(std::random_device()()));
  auto listener = pipes.createListener(name);
  ASSERT_TRUE(listener.ok()) << listener.error().text;
  ASSERT_TRUE((*listener)->setNonBlocking().ok());
  auto peer = pipes.openClient(name);
  ASSERT_TRUE(peer.ok()) << peer.error().text;
  std::string announced;
  for (const std::byte b : encodeFrameLength(0xFFFFFFFFU))
    announced.push_back(static_cast<char>(b));
  announced += "body bytes";
  ASSERT_TRUE((*peer)->writeAll(std::as_bytes(std::span(announced.data(), announced.size()))).ok());

  const Status ended = runEchoSide(**listener, platform::systemClock());
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text, "frame length 4294967295 exceeds the 512-byte limit");
  std::byte echoed{};
  EXPECT_FALSE((*peer)->readExact(std::span(&echoed, 1)).ok()) << "the peer got bytes back";
}

}  // namespace
}  // namespace tavrune::pipe_probe
