/*
 * Checks that runBlockingTask calls done once however the task ends: with its result, or with
 * nullopt when it throws, cannot be queued or is dropped. The fixture's pool has a single thread,
 * so a task held in a Gate keeps the next one queued. Outcome records the call and the thread it
 * came on, and its future lets the test wait for it.
 */
#include "service/hub/blocking_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "fakes/fake_threads.h"
#include "service/blocking_pool.h"

namespace tavrune::hub {
namespace {

using namespace std::chrono_literals;

// Collects what `done` was given, and on which thread.
struct Outcome {
  std::promise<std::optional<std::string>> result;
  std::thread::id thread;
  int calls = 0;
  std::function<void(std::optional<std::string>)> done() {
    return [this](std::optional<std::string> r) {
      ++calls;
      thread = std::this_thread::get_id();
      // Set last: the waiting test reads calls and thread once the future is ready, so both must
      // be written before. A second call would throw here, as a promise takes one value.
      result.set_value(std::move(r));
    };
  }
};

// Keeps the pool's only thread busy until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  void pass() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // The wait gives up the mutex, so waitEntered and release can take it, and the predicate
    // covers a release that came first.
    changed.wait(lock, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    {
      const std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// A task that tells whether it ever ran.
std::function<std::string()> recordsThatItRan(bool& ran) {
  return [&ran] {
    ran = true;
    return std::string("ran");
  };
}

class BlockingTaskTest : public ::testing::Test {
 protected:
  ~BlockingTaskTest() override {
    pool_.abandon();
    // Join while pool_ and threads_ still exist, since the pool's thread may still be using them.
    threads_.joinAll();
  }
  PostBlocking post() {
    return [this](std::function<void()> task) { return pool_.post(std::move(task)); };
  }

  testing::FakeThreads threads_;
  service::BlockingPool pool_{threads_, 1, std::chrono::seconds(1)};
};

TEST_F(BlockingTaskTest, TheResultReachesDoneOnThePoolThread) {
  Outcome outcome;
  runBlockingTask<std::string>(
      post(), [] { return std::string("answer"); }, outcome.done());
  auto result = outcome.result.get_future().get();
  EXPECT_EQ(result, "answer");
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  EXPECT_EQ(outcome.calls, 1);
}

TEST_F(BlockingTaskTest, ATaskThatThrowsEndsWithoutAResult) {
  Outcome outcome;
  runBlockingTask<std::string>(
      post(), []() -> std::string { throw std::runtime_error("broken"); }, outcome.done());
  EXPECT_EQ(outcome.result.get_future().get(), std::nullopt);
  EXPECT_EQ(outcome.calls, 1);
}

TEST_F(BlockingTaskTest, ATaskThatCannotBeQueuedEndsWithoutAResultAtOnce) {
  threads_.failLaunches(testing::FakeThreads::resourceExhausted());
  Outcome outcome;
  bool ran = false;
  runBlockingTask<std::string>(post(), recordsThatItRan(ran), outcome.done());
  EXPECT_EQ(outcome.calls, 1);  // before runBlockingTask returned
  EXPECT_EQ(outcome.thread, std::this_thread::get_id());
  EXPECT_EQ(outcome.result.get_future().get(), std::nullopt);
  EXPECT_FALSE(ran);
}

TEST_F(BlockingTaskTest, ATaskDroppedByTheAbandonedPoolEndsWithoutAResult) {
  Gate gate;
  Outcome busy;
  runBlockingTask<std::string>(
      post(),
      [&gate] {
        gate.pass();
        return std::string("finished anyway");
      },
      busy.done());
  // Without this wait the pool's thread might not yet hold the first task, and the second would
  // not be sure to be the one left queued.
  gate.waitEntered();
  Outcome queued;
  bool ran = false;
  runBlockingTask<std::string>(post(), recordsThatItRan(ran), queued.done());
  EXPECT_EQ(queued.calls, 0);  // waiting for the pool's only thread

  pool_.abandon();
  // Read without waiting: the queued task's done has been called by the time abandon returns.
  EXPECT_EQ(queued.calls, 1);
  EXPECT_EQ(queued.result.get_future().get(), std::nullopt);
  // The running task is not cancelled: it runs to its end and hands on its result.
  gate.release();
  EXPECT_EQ(busy.result.get_future().get(), "finished anyway");
  threads_.joinAll();
  EXPECT_FALSE(ran);

  // Posting to a pool already abandoned ends the same way, before runBlockingTask returns.
  Outcome late;
  runBlockingTask<std::string>(
      post(), [] { return std::string("never"); }, late.done());
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.result.get_future().get(), std::nullopt);
}

}  // namespace
}  // namespace tavrune::hub
