#include "service/owner/digest.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_processes.h"
#include "fakes/fake_threads.h"

namespace tavrune::owner {
namespace {

using namespace std::chrono_literals;
using testing::FakeFileSystem;

const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kMillionADigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Opening a file for reading waits until the test opens the gate, so that a computation is
// still running while other callers arrive.
class GatedFileSystem final : public platform::FileSystem {
 public:
  explicit GatedFileSystem(FakeFileSystem& inner) : inner_(inner) {}

  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until `n` reads have started.
  void waitForReaders(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return readers_ >= n; });
  }

  std::string join(std::string_view dir, std::string_view name) const override {
    return inner_.join(dir, name);
  }
  Status createDirectories(const std::string& dir) override {
    return inner_.createDirectories(dir);
  }
  Result<std::unique_ptr<platform::HeldDirectory>> openDirectory(const std::string& dir) override {
    return inner_.openDirectory(dir);
  }
  Result<std::unique_ptr<platform::ReadFile>> openRead(const std::string& path) override {
    std::unique_lock lock(mutex_);
    ++readers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lock.unlock();
    return inner_.openRead(path);
  }

 private:
  FakeFileSystem& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int readers_ = 0;
};

// A clock that tells the test how many callers have begun waiting for a result.
class WaiterCountingClock final : public platform::Clock {
 public:
  explicit WaiterCountingClock(const platform::Clock& real = platform::systemClock())
      : real_(real) {}
  platform::SystemTime systemNow() const override { return real_.systemNow(); }
  platform::MonotonicTime monotonicNow() const override { return real_.monotonicNow(); }
  void sleepUntil(platform::MonotonicTime deadline) const override { real_.sleepUntil(deadline); }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::MonotonicTime deadline,
                 const std::function<bool()>& ready) const override {
    {
      const std::lock_guard count(mutex_);
      ++waiters_;
    }
    changed_.notify_all();
    return real_.waitUntil(cv, lock, deadline, ready);
  }
  void waitForWaiters(int n) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiters_ >= n; });
  }

 private:
  const platform::Clock& real_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int waiters_ = 0;
};

TEST(FileDigest, HashesWholeFilesAcrossChunks) {
  FakeFileSystem fs;
  fs.setContents("/abc", "abc");
  fs.setContents("/empty", "");
  fs.setContents("/million", std::string(1'000'000, 'a'));
  EXPECT_EQ(fileDigest(fs, "/abc"), kAbcDigest);
  EXPECT_EQ(fileDigest(fs, "/empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fileDigest(fs, "/million"), kMillionADigest);
}

TEST(FileDigest, MissingOrUnreadableFilesFail) {
  FakeFileSystem fs;
  fs.setContents("/broken", std::string(10'000, 'x'));
  fs.injectFailure(FakeFileSystem::Op::Read, Error{5, "I/O error (os error 5)", {}}, "/broken");
  EXPECT_EQ(fileDigest(fs, "/missing"), std::nullopt);
  EXPECT_EQ(fileDigest(fs, "/broken"), std::nullopt);
}

class DigestWithin : public ::testing::Test {
 protected:
  DigestWithin() { files_.setContents("/core.exe", "abc"); }

  FakeFileSystem files_;
  GatedFileSystem gated_{files_};
  testing::FakeThreads threads_;
};

TEST_F(DigestWithin, OverlappingCallersForOnePathShareOneComputation) {
  const WaiterCountingClock clock;
  DigestService service(gated_, threads_, clock);
  auto first =
      std::async(std::launch::async, [&] { return service.digestWithin("/core.exe", 60s); });
  gated_.waitForReaders(1);
  auto second =
      std::async(std::launch::async, [&] { return service.digestWithin("/core.exe", 60s); });
  clock.waitForWaiters(2);  // both wait on the running job
  gated_.open();
  EXPECT_EQ(first.get(), DigestOutcome(DigestText{kAbcDigest}));
  EXPECT_EQ(second.get(), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  EXPECT_EQ(threads_.launches(), 1U);
  EXPECT_EQ(threads_.names(), std::vector<std::string>{"w4b-hash"});
}

TEST_F(DigestWithin, PathsThatDifferInLetterCaseAreTwoComputations) {
  files_.setContents("/CORE.exe", "abc");
  gated_.open();
  DigestService service(gated_, threads_, platform::systemClock());
  EXPECT_EQ(service.digestWithin("/core.exe", 60s), DigestOutcome(DigestText{kAbcDigest}));
  EXPECT_EQ(service.digestWithin("/CORE.exe", 60s), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  EXPECT_EQ(threads_.launches(), 2U);
}

TEST_F(DigestWithin, NothingIsCachedOnceAComputationHasFinished) {
  gated_.open();
  DigestService service(gated_, threads_, platform::systemClock());
  EXPECT_EQ(service.digestWithin("/core.exe", 60s), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  files_.setContents("/core.exe", std::string(1'000'000, 'a'));
  EXPECT_EQ(service.digestWithin("/core.exe", 60s), DigestOutcome(DigestText{kMillionADigest}));
  threads_.joinAll();
  EXPECT_EQ(threads_.launches(), 2U);
}

TEST_F(DigestWithin, ZeroBudgetTimesOutAndTheComputationStillEnds) {
  DigestService service(gated_, threads_, platform::systemClock());
  EXPECT_EQ(service.digestWithin("/core.exe", 0ns), DigestOutcome(DigestTimedOut{}));
  gated_.open();
  threads_.joinAll();  // the job ran to its end and left the table
  EXPECT_EQ(service.digestWithin("/core.exe", 60s), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  EXPECT_EQ(threads_.launches(), 2U);
}

TEST_F(DigestWithin, ATimedOutCallerDoesNotStopALaterOneFromJoining) {
  testing::FakeClock fake(testing::FakeClock::Advance::Never);
  const WaiterCountingClock clock(fake);
  DigestService service(gated_, threads_, clock);
  auto impatient =
      std::async(std::launch::async, [&] { return service.digestWithin("/core.exe", 10ms); });
  gated_.waitForReaders(1);
  clock.waitForWaiters(1);
  fake.advance(11ms);
  EXPECT_EQ(impatient.get(), DigestOutcome(DigestTimedOut{}));
  auto patient =
      std::async(std::launch::async, [&] { return service.digestWithin("/core.exe", 1h); });
  clock.waitForWaiters(2);  // the patient caller joined the job still blocked in its read
  gated_.open();
  EXPECT_EQ(patient.get(), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  EXPECT_EQ(threads_.launches(), 1U);
}

TEST_F(DigestWithin, AThreadThatCannotStartFailsAndLeavesNoEntry) {
  gated_.open();
  threads_.failLaunches(testing::FakeThreads::resourceExhausted(), 1);
  DigestService service(gated_, threads_, platform::systemClock());
  EXPECT_EQ(service.digestWithin("/core.exe", 60s), DigestOutcome(DigestFailed{}));
  EXPECT_EQ(service.digestWithin("/core.exe", 60s), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  EXPECT_EQ(threads_.attempts(), 2U);
}

TEST_F(DigestWithin, AMissingFileFailsForEveryWaiter) {
  const WaiterCountingClock clock;
  DigestService service(gated_, threads_, clock);
  auto first =
      std::async(std::launch::async, [&] { return service.digestWithin("/gone.exe", 60s); });
  gated_.waitForReaders(1);
  auto second =
      std::async(std::launch::async, [&] { return service.digestWithin("/gone.exe", 60s); });
  clock.waitForWaiters(2);
  gated_.open();
  EXPECT_EQ(first.get(), DigestOutcome(DigestFailed{}));
  EXPECT_EQ(second.get(), DigestOutcome(DigestFailed{}));
  threads_.joinAll();
  EXPECT_EQ(threads_.launches(), 1U);
}

// Keeps each launched body until the test runs them all, and tells how many were launched.
class HeldBackThreads final : public platform::ThreadLauncher {
 public:
  Status launch(const std::string&, std::function<void()> body) override {
    {
      const std::lock_guard lock(mutex_);
      bodies_.push_back(std::move(body));
    }
    changed_.notify_all();
    return {};
  }
  void waitForLaunches(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return bodies_.size() >= n; });
  }
  [[nodiscard]] std::size_t launches() {
    const std::lock_guard lock(mutex_);
    return bodies_.size();
  }
  void runAll() {
    std::vector<std::function<void()>> bodies;
    {
      const std::lock_guard lock(mutex_);
      bodies = bodies_;
    }
    for (auto& body : bodies)
      body();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> bodies_;
};

TEST(DigestHeldWithin, HashesTheHeldFileAndSharesOnlyWithHoldersOfTheSameFile) {
  const std::string kXyzDigest = "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";
  testing::FakeClock fakeClock;
  testing::FakeProcesses processes(fakeClock);
  FakeFileSystem files;
  files.setContents("/core.exe", "what the path names now");
  processes.addExecutable("/core.exe", "abc");
  auto heldA = processes.holdExecutable("/core.exe");
  auto heldAgain = processes.holdExecutable("/core.exe");
  processes.addExecutable("/core.exe", "xyz");  // replaced while the first two hold the old one
  auto heldB = processes.holdExecutable("/core.exe");
  ASSERT_TRUE(heldA && heldAgain && heldB);

  HeldBackThreads threads;
  const WaiterCountingClock clock;
  DigestService service(files, threads, clock);
  auto first = std::async(std::launch::async, [&] {
    return service.digestHeldWithin(*heldA.value(), "/core.exe", 1h);
  });
  threads.waitForLaunches(1);
  auto replaced = std::async(std::launch::async, [&] {
    return service.digestHeldWithin(*heldB.value(), "/core.exe", 1h);
  });
  threads.waitForLaunches(2);
  auto sameFile = std::async(std::launch::async, [&] {
    return service.digestHeldWithin(*heldAgain.value(), "/core.exe", 1h);
  });
  clock.waitForWaiters(3);
  EXPECT_EQ(threads.launches(), 2U);
  threads.runAll();
  EXPECT_EQ(first.get(), DigestOutcome(DigestText{kAbcDigest}));
  EXPECT_EQ(sameFile.get(), DigestOutcome(DigestText{kAbcDigest}));
  EXPECT_EQ(replaced.get(), DigestOutcome(DigestText{kXyzDigest}));
}

TEST(DigestHeldWithin, AHeldFileThatCannotBeReopenedFailsWithoutAComputation) {
  testing::FakeClock fakeClock;
  testing::FakeProcesses processes(fakeClock);
  processes.addExecutable("/core.exe", "abc", std::nullopt, testing::otherProcessError());
  auto held = processes.holdExecutable("/core.exe");
  ASSERT_TRUE(held);
  FakeFileSystem files;
  files.setContents("/core.exe", "abc");
  HeldBackThreads threads;
  DigestService service(files, threads, platform::systemClock());
  EXPECT_EQ(service.digestHeldWithin(*held.value(), "/core.exe", 1h),
            DigestOutcome(DigestFailed{}));
  EXPECT_EQ(threads.launches(), 0U);
}

}  // namespace
}  // namespace tavrune::owner
