/*
 * Checks that a slot hands posted work to the pool attached to it and otherwise refuses it without
 * running it. Work runs on a fake pool thread, so joinAll comes before the count is read.
 */
#include "service/blocking_pool_slot.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fakes/fake_threads.h"

namespace tavrune::service {
namespace {

TEST(BlockingPoolSlot, PostsToThePoolOnlyWhileOneIsAttached) {
  testing::FakeThreads threads;
  BlockingPool pool(threads, 4, std::chrono::seconds(0));
  BlockingPoolSlot slot;
  std::atomic<int> ran{0};

  const Status before = slot.post([&ran] { ++ran; });
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text, "no blocking pool is attached");

  slot.attach(pool);
  EXPECT_TRUE(slot.post([&ran] { ++ran; }).ok());
  threads.joinAll();  // the pool thread ends once idle (no idle time)
  EXPECT_EQ(ran.load(), 1);

  slot.detach();
  const Status after = slot.post([&ran] { ++ran; });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "no blocking pool is attached");
  EXPECT_EQ(ran.load(), 1);
}

TEST(BlockingPoolSlot, HandsOnThePoolsOwnRefusal) {
  testing::FakeThreads threads;
  // With launches failing, the pool cannot start a thread for the work, and the slot must return
  // the pool's error as it is, not its own text for a missing pool.
  threads.failLaunches(testing::FakeThreads::resourceExhausted());
  BlockingPool pool(threads);
  BlockingPoolSlot slot;
  slot.attach(pool);
  const Status posted = slot.post([] {});
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(
      posted.error().fullText(),
      "starting a blocking-pool thread failed: Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace tavrune::service
