#include "logging/outbound_mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "log_stack.h"
#include "log_text.h"

namespace tavrune::logging {
namespace {

using namespace std::chrono_literals;
using testing::fileLine;
using testing::kFakeStamp;
using testing::kLogPath;
using testing::LogStack;
using testing::messagesIn;

TEST(OutboundMirror, ManyFirstHandOffsAtOnceStartExactlyOneWorker) {
  constexpr int kSenders = 16;
  LogStack stack;
  std::vector<std::string> expected;
  for (int i = 0; i < kSenders; ++i)
    expected.push_back("[ipc-out] [w4b] from " + std::to_string(i));
  {
    std::latch go(kSenders);
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        go.arrive_and_wait();
        stack.sink.write(expected[static_cast<std::size_t>(i)]);
      });
    }
  }

  EXPECT_EQ(stack.threads.attempts(), 1U);
  EXPECT_EQ(stack.threads.names(), std::vector<std::string>{"ipc-out-mirror"});
  ASSERT_TRUE(stack.fs.waitForWrites(kSenders));
  std::vector<std::string> mirrored = messagesIn(stack.fs, kLogPath);
  std::sort(mirrored.begin(), mirrored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(mirrored, expected);
}

TEST(OutboundMirror, WithTheWorkerBlockedQueues64LinesAndDropsTheRest) {
  LogStack stack;
  stack.fs.blockWrites();
  stack.sink.write("[ipc-out] 0");
  // The worker has taken line 0 and is stuck writing it; the queue is empty again.
  ASSERT_TRUE(stack.fs.waitForBlockedWriters(1));
  stack.clock.advance(1s);
  for (int i = 1; i <= 80; ++i)
    stack.sink.write("[ipc-out] " + std::to_string(i));

  stack.fs.unblockWrites();
  ASSERT_TRUE(stack.fs.waitForWrites(66));
  // Drained: mirroring goes on, and nothing dropped turns up before this line.
  stack.sink.write("[ipc-out] after");
  ASSERT_TRUE(stack.fs.waitForWrites(67));

  // Each line carries the time the worker wrote it, not the time it was handed off; the gap is
  // told where it is.
  std::string expected = fileLine(kFakeStamp, "[ipc-out] 0");
  for (int i = 1; i <= 64; ++i) {
    expected += fileLine("2025-03-01T07:05:10.042Z", "[ipc-out] " + std::to_string(i));
  }
  expected += fileLine("2025-03-01T07:05:10.042Z", "[helper] log mirror dropped 16 line(s)");
  expected += fileLine("2025-03-01T07:05:10.042Z", "[ipc-out] after");
  EXPECT_EQ(stack.fs.contents(kLogPath), expected);
  // The ring is not affected by the drops.
  EXPECT_EQ(stack.sink.snapshot().size(), 82U);
}

// Each gap gets its own note, right after the last line queued before it, as soon as the worker
// has written that line: without waiting for another line, and counting that gap's lines only.
TEST(OutboundMirror, EachGapIsToldOnceWhereItIsAsSoonAsTheQueueHasRoom) {
  LogStack stack;
  std::vector<std::string> expected;
  std::size_t writes = 0;
  // With the worker held on line `first`, 64 lines are queued and `dropped` more are dropped.
  const auto burst = [&](int first, int dropped) {
    stack.fs.blockWrites();
    stack.sink.write("[ipc-out] " + std::to_string(first));
    ASSERT_TRUE(stack.fs.waitForBlockedWriters(1));
    for (int i = first + 1; i <= first + 64 + dropped; ++i)
      stack.sink.write("[ipc-out] " + std::to_string(i));
    for (int i = first; i <= first + 64; ++i)
      expected.push_back("[ipc-out] " + std::to_string(i));
    expected.push_back("[helper] log mirror dropped " + std::to_string(dropped) + " line(s)");
    writes += 66;
    stack.fs.unblockWrites();
    ASSERT_TRUE(stack.fs.waitForWrites(writes));
  };

  burst(0, 3);
  EXPECT_EQ(messagesIn(stack.fs, kLogPath), expected);
  burst(100, 5);
  stack.sink.write("[ipc-out] after");
  expected.emplace_back("[ipc-out] after");
  ASSERT_TRUE(stack.fs.waitForWrites(writes + 1));
  EXPECT_EQ(messagesIn(stack.fs, kLogPath), expected);
  // The ring holds the dropped lines.
  const std::vector<std::string> ring = stack.sink.snapshot();
  EXPECT_NE(std::find(ring.begin(), ring.end(), "[ipc-out] 169\n"), ring.end());
}

TEST(OutboundMirror, WorkerSpawnFailureDisablesTheMirrorForGood) {
  LogStack stack;
  for (int i = 1; i <= 99; ++i)
    stack.sink.write("[helper] " + std::to_string(i));
  stack.threads.failLaunches(testing::FakeThreads::resourceExhausted());

  stack.sink.write("[ipc-out] [w4b] first");
  stack.threads.clearFailure();
  stack.sink.write("[ipc-out] [w4b] second");

  // The ring was full when the failure entry came: it dropped the oldest line, as for any entry.
  std::vector<std::string> expected;
  for (int i = 3; i <= 99; ++i)
    expected.push_back("[helper] " + std::to_string(i) + "\n");
  expected.push_back("[ipc-out] [w4b] first\n");
  expected.push_back(
      "[ipc-out-mirror] disabled: worker spawn failed: Resource temporarily unavailable (os error "
      "11)\n");
  expected.push_back("[ipc-out] [w4b] second\n");
  EXPECT_EQ(stack.sink.snapshot(), expected);
  EXPECT_EQ(stack.threads.attempts(), 1U);
  EXPECT_EQ(stack.threads.launches(), 0U);
  EXPECT_TRUE(stack.fs.files().empty());
}

}  // namespace
}  // namespace tavrune::logging
