#include "pipe_probe/probe_worker.h"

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
#include "platform/process_info.h"
#include "platform/system.h"
#include "scripted_pipe.h"
#include "support/foreign_peer.h"

namespace tavrune::pipe_probe {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedListener;
using testing::ScriptedStream;
using testing::StreamLog;

// The echo side over a scripted listener on a clock whose sleeps take no time.
class ProbeWorkerEchoSideTest : public ::testing::Test {
 protected:
  // A connection whose client sends `reads`; what the echo side writes lands in `log_`.
  std::unique_ptr<platform::PipeStream> client(std::vector<Result<std::string>> reads,
                                               std::optional<Error> writeFailure = std::nullopt) {
    return std::make_unique<ScriptedStream>(std::move(reads), log_, std::move(writeFailure));
  }

  testing::FakeClock clock_;
  ScriptedListener listener_;
  std::shared_ptr<StreamLog> log_ = std::make_shared<StreamLog>();
};

TEST_F(ProbeWorkerEchoSideTest, EchoesTheFrameToAClientThatCameOnTheThirdPoll) {
  listener_.push(ScriptedListener::NoClient{});
  listener_.push(ScriptedListener::NoClient{});
  listener_.push(client({frameBytes(kProbePayload)}));

  const Status ended = runEchoSide(listener_, clock_, testing::kScriptedProcess);
  ASSERT_TRUE(ended.ok()) << ended.error().text;
  EXPECT_EQ(log_->written, frameBytes(kProbePayload));
  EXPECT_TRUE(log_->closed);
  EXPECT_EQ(listener_.attempts(), 3U);
  EXPECT_EQ(clock_.elapsed(), 100ms);  // two polls of 50 ms
  // Every read and write was given the time left until the deadline.
  EXPECT_EQ(log_->readLimits, (std::vector<std::chrono::nanoseconds>{1100ms, 1100ms}));
  EXPECT_EQ(log_->writeLimits, (std::vector<std::chrono::nanoseconds>{1100ms, 1100ms}));
}

TEST_F(ProbeWorkerEchoSideTest, StrangersAreClosedUnreadAndUnansweredAndItsOwnClientIsServed) {
  auto stranger = std::make_shared<StreamLog>();
  auto unknown = std::make_shared<StreamLog>();
  const Error noPeer{233, "No process is on the other end of the pipe. (os error 233)", {}};
  listener_.push(std::make_unique<ScriptedStream>(
      std::vector<Result<std::string>>{frameBytes(kProbePayload)}, stranger, std::nullopt, 777U));
  listener_.push(std::make_unique<ScriptedStream>(
      std::vector<Result<std::string>>{frameBytes(kProbePayload)}, unknown, std::nullopt, noPeer));
  listener_.push(client({frameBytes(kProbePayload)}));

  const Status ended = runEchoSide(listener_, clock_, testing::kScriptedProcess);
  ASSERT_TRUE(ended.ok()) << ended.error().text;
  for (const auto& dropped : {stranger, unknown}) {
    EXPECT_TRUE(dropped->closed);
    EXPECT_EQ(dropped->bytesRead, 0U);
    EXPECT_EQ(dropped->written, "");
  }
  EXPECT_EQ(log_->written, frameBytes(kProbePayload));
  // The client queued behind the strangers was taken at once, without a poll's sleep.
  EXPECT_EQ(listener_.attempts(), 3U);
  EXPECT_EQ(clock_.elapsed(), 0ms);
}

TEST_F(ProbeWorkerEchoSideTest, OnlyStrangersUntilTheDeadlineEndInAnAcceptTimeout) {
  auto stranger = std::make_shared<StreamLog>();
  listener_.push(ScriptedListener::NoClient{});
  listener_.push(std::make_unique<ScriptedStream>(
      std::vector<Result<std::string>>{frameBytes(kProbePayload)}, stranger, std::nullopt, 777U));
  const Status ended = runEchoSide(listener_, clock_, testing::kScriptedProcess);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text, "accept timeout");
  EXPECT_EQ(clock_.elapsed(), 1200ms);
  EXPECT_TRUE(stranger->closed);
  EXPECT_EQ(stranger->written, "");
}

// A client of its own that connects and sends nothing holds the echo side until its deadline,
// not longer: the read is given the time left and the echo side ends when it runs out.
TEST_F(ProbeWorkerEchoSideTest, AClientThatSendsNothingIsLetGoAtTheDeadline) {
  for (const std::vector<Result<std::string>>& sent :
       {std::vector<Result<std::string>>{},
        std::vector<Result<std::string>>{frameBytes(kProbePayload).substr(0, 10)}}) {
    testing::FakeClock clock;
    auto silent = std::make_shared<StreamLog>();
    ScriptedListener listener;
    listener.push(ScriptedListener::NoClient{});
    listener.push(std::make_unique<ScriptedStream>(sent, silent, std::nullopt,
                                                   testing::kScriptedProcess, &clock));
    const Status ended = runEchoSide(listener, clock, testing::kScriptedProcess);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().text, "timed out") << sent.size();
    EXPECT_EQ(clock.elapsed(), 1200ms) << sent.size();
    EXPECT_EQ(silent->readLimits.back(), 1150ms) << sent.size();
    EXPECT_TRUE(silent->closed);
    EXPECT_EQ(silent->written, "");
  }
}

TEST_F(ProbeWorkerEchoSideTest, GivesUpWithAnAcceptTimeoutAfter1200Ms) {
  const Status ended = runEchoSide(listener_, clock_, testing::kScriptedProcess);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text, "accept timeout");
  // Polled at 0, 50, ..., 1200 ms: the last poll is the one at the deadline.
  EXPECT_EQ(listener_.attempts(), 25U);
  EXPECT_EQ(clock_.elapsed(), 1200ms);
}

TEST_F(ProbeWorkerEchoSideTest, AnAcceptErrorEndsItAtOnce) {
  listener_.push(ScriptedListener::NoClient{});
  listener_.push(Error{231, "All pipe instances are busy. (os error 231)", {}});
  const Status ended = runEchoSide(listener_, clock_, testing::kScriptedProcess);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text, "All pipe instances are busy. (os error 231)");
  EXPECT_EQ(listener_.attempts(), 2U);
  EXPECT_EQ(clock_.elapsed(), 50ms);
}

TEST_F(ProbeWorkerEchoSideTest, EchoesFramesUpToTheLimitUnchanged) {
  for (const std::string& body : {std::string(), std::string("x"), std::string(512, 'z')}) {
    log_->written.clear();
    listener_.push(client({frameBytes(body)}));
    const Status ended = runEchoSide(listener_, clock_, testing::kScriptedProcess);
    ASSERT_TRUE(ended.ok()) << body.size() << ": " << ended.error().text;
    EXPECT_EQ(log_->written, frameBytes(body)) << body.size();
  }
}

TEST_F(ProbeWorkerEchoSideTest, ALengthAboveTheLimitEndsItBeforeReadingTheBody) {
  for (const std::uint32_t length : {513U, 0x7FFFFFFFU, 0xFFFFFFFFU}) {
    log_->written.clear();
    log_->bytesRead = 0;
    std::string header;
    for (const std::byte b : encodeFrameLength(length))
      header.push_back(static_cast<char>(b));
    listener_.push(client({header, std::string("body bytes")}));
    const Status ended = runEchoSide(listener_, clock_, testing::kScriptedProcess);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().text,
              "frame length " + std::to_string(length) + " exceeds the 512-byte limit");
    EXPECT_EQ(log_->bytesRead, 4U) << length;
    EXPECT_EQ(log_->written, "") << length;
  }
}

TEST_F(ProbeWorkerEchoSideTest, IoErrorsEndItWithTheirText) {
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
    const Status ended = runEchoSide(listener_, clock_, testing::kScriptedProcess);
    ASSERT_FALSE(ended.ok()) << c.name;
    EXPECT_EQ(ended.error().text, c.error) << c.name;
  }
}

// Over the operating system's pipe: a peer that announces a 4 GiB frame is refused after the
// four length bytes, before anything is read or allocated for the body, and gets nothing back.
TEST(ProbeWorkerEchoSideOverSystemPipe, AFourGibibyteAnnouncementIsRefusedUnread) {
  platform::PipeServices& pipes = platform::realSystem().pipes;
  const std::string name =
      pipes.fullName("TavruneEchoSideTest_" + std::to_string(std::random_device()()));
  auto listener = pipes.createListener(name);
  ASSERT_TRUE(listener.ok()) << listener.error().text;
  ASSERT_TRUE((*listener)->setNonBlocking().ok());
  auto peer = pipes.openClient(name, 10s);
  ASSERT_TRUE(peer.ok()) << peer.error().text;
  std::string announced;
  for (const std::byte b : encodeFrameLength(0xFFFFFFFFU))
    announced.push_back(static_cast<char>(b));
  announced += "body bytes";
  ASSERT_TRUE(
      (*peer)->writeAll(std::as_bytes(std::span(announced.data(), announced.size())), 10s).ok());

  const Status ended =
      runEchoSide(**listener, platform::realSystem().clock, platform::currentProcessId());
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text, "frame length 4294967295 exceeds the 512-byte limit");
  std::byte echoed{};
  EXPECT_FALSE((*peer)->readExact(std::span(&echoed, 1), 10s).ok()) << "the peer got bytes back";
}

// Over the operating system's pipe: another process that connected first is dropped without a
// byte, and this process's client queued behind it gets its frame back.
TEST(ProbeWorkerEchoSideOverSystemPipe,
     AnotherProcessThatConnectedFirstIsDroppedAndTheOwnClientServed) {
  platform::PipeServices& pipes = platform::realSystem().pipes;
  const std::string base = "TavruneEchoSideStranger_" + std::to_string(std::random_device()());
  const std::string name = pipes.fullName(base);
  auto listener = pipes.createListener(name);
  ASSERT_TRUE(listener.ok()) << listener.error().text;
  ASSERT_TRUE((*listener)->setNonBlocking().ok());
  auto stranger = testsupport::ForeignPeer::connectTo(base);
  ASSERT_TRUE(stranger.ready());
  auto own = pipes.openClient(name, 10s);
  ASSERT_TRUE(own.ok()) << own.error().text;
  const std::string frame = frameBytes(kProbePayload);
  ASSERT_TRUE((*own)->writeAll(std::as_bytes(std::span(frame.data(), frame.size())), 10s).ok());

  const Status ended =
      runEchoSide(**listener, platform::realSystem().clock, platform::currentProcessId());
  ASSERT_TRUE(ended.ok()) << ended.error().text;
  std::string echoed(frame.size(), '\0');
  ASSERT_TRUE(
      (*own)->readExact(std::as_writable_bytes(std::span(echoed.data(), echoed.size())), 10s).ok());
  EXPECT_EQ(echoed, frame);
  // Accepted and closed in order (a connection never accepted would have been reset), unanswered.
  const auto strangerEnd = stranger.end(10s);
  ASSERT_TRUE(strangerEnd);
  EXPECT_TRUE(strangerEnd->orderly);
  EXPECT_EQ(strangerEnd->received, "");
}

}  // namespace
}  // namespace tavrune::pipe_probe
