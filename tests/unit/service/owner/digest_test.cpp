#include "service/owner/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_processes.h"
#include "fakes/fake_threads.h"
#include "fakes/scripted_reads.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "support/text_digest.h"

namespace tavrune::owner {
namespace {

using namespace std::chrono_literals;
using testing::FakeFileSystem;

const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Digest of a million 'a' characters. It differs from the digest of "abc", so a test that rewrites
// a file can tell a fresh computation from a remembered result.
const std::string kMillionADigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Opening a file for reading waits until the test opens the gate (for every path, or for one),
// so that a computation is still running while other callers arrive.
class GatedFileSystem final : public platform::FileSystem {
 public:
  explicit GatedFileSystem(FakeFileSystem& inner) : inner_(inner) {}

  // Opens the gate for good: later reads of whatever path pass straight through. The flag changes
  // under the mutex, so a reader that has just tested it cannot miss the wake-up.
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void open(const std::string& path) {
    {
      const std::lock_guard lock(mutex_);
      openPaths_.insert(path);
    }
    changed_.notify_all();
  }
  // Waits until `n` reads have started.
  void waitForReaders(int n) {
    // The count never goes down, so finished reads still count: with four readers already seen,
    // waiting for 5 means waiting for one new computation.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return readers_ >= n; });
  }

  std::string join(std::string_view dir, std::string_view name) const override {
    return inner_.join(dir, name);
  }
  Status createDirectories(const std::string& dir) override {
    return inner_.createDirectories(dir);
  }
  Status createOwnDirectory(const std::string& dir, platform::OwnFolderKind kind) override {
    return inner_.createOwnDirectory(dir, kind);
  }
  Result<std::unique_ptr<platform::HeldDirectory>> openDirectory(const std::string& dir) override {
    return inner_.openDirectory(dir);
  }
  Result<std::unique_ptr<platform::ReadFile>> openRead(const std::string& path) override {
    std::unique_lock lock(mutex_);
    ++readers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || openPaths_.contains(path); });
    lock.unlock();
    return inner_.openRead(path);
  }

 private:
  FakeFileSystem& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::set<std::string> openPaths_;
  int readers_ = 0;
};

// Every file it opens is endless: each read fills the whole buffer, once the test has let that
// read through. It tells how many reads have begun and how many of its files were closed.
class SteppedFileSystem final : public platform::FileSystem {
 public:
  // Running totals over all files of this file system; neither one ever decreases.
  struct Counts {
    int readsBegun = 0;
    int closed = 0;
  };

  // Lets the next `n` reads (begun or not) complete.
  void allowReads(int n) {
    {
      const std::lock_guard lock(mutex_);
      // The allowance adds up and is compared with a read's number: after two calls with 1, reads
      // 1 and 2 may complete and read 3 waits.
      allowed_ += n;
    }
    changed_.notify_all();
  }
  // Every read from now on, the waiting ones too, is end of file.
  void endFiles() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  // Waits until `done` holds for the counts, and gives them.
  Counts waitFor(const std::function<bool(const Counts&)>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done(counts_); });
    // Copied under the same lock that the predicate was tested with, so the caller gets the very
    // counts that satisfied it.
    return counts_;
  }

  std::string join(std::string_view dir, std::string_view name) const override {
    return std::string(dir) + "/" + std::string(name);
  }
  Status createDirectories(const std::string&) override { return {}; }
  Status createOwnDirectory(const std::string&, platform::OwnFolderKind) override { return {}; }
  Result<std::unique_ptr<platform::HeldDirectory>> openDirectory(const std::string&) override {
    return FakeFileSystem::notFound();
  }
  Result<std::unique_ptr<platform::ReadFile>> openRead(const std::string&) override {
    return std::unique_ptr<platform::ReadFile>(std::make_unique<Reader>(*this));
  }

 private:
  class Reader final : public platform::ReadFile {
   public:
    explicit Reader(SteppedFileSystem& files) : files_(files) {}
    // Destroying the reader is what counts as closing the file. That is how a test sees that a
    // computation has let go of it, so the file system must outlive its readers.
    ~Reader() override {
      {
        const std::lock_guard lock(files_.mutex_);
        ++files_.counts_.closed;
      }
      files_.changed_.notify_all();
    }
    Result<std::size_t> read(std::span<std::byte> buffer) override {
      std::unique_lock lock(files_.mutex_);
      // This read's number across all files, fixed before waiting. It tells the test that the read
      // has begun and decides which allowance lets it through.
      const int mine = ++files_.counts_.readsBegun;
      files_.changed_.notify_all();
      files_.changed_.wait(lock, [&] { return files_.ended_ || files_.allowed_ >= mine; });
      // The end wins over any allowance left: once endFiles has been called, even a permitted read
      // returns zero bytes, which means end of file.
      if (files_.ended_) return std::size_t{0};
      // The whole buffer is filled, so the data never runs short and a computation can end only
      // through endFiles or by stopping itself.
      std::fill(buffer.begin(), buffer.end(), std::byte{'a'});
      return buffer.size();
    }

   private:
    SteppedFileSystem& files_;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  Counts counts_;
  int allowed_ = 0;
  bool ended_ = false;
};

// A clock that tells the test how many callers have begun waiting for a result.
class WaiterCountingClock final : public platform::Clock {
 public:
  explicit WaiterCountingClock(const platform::Clock& real = platform::realSystem().clock)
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
  // Waits until `n` waits have begun (in real time, at most 10 s, a safety net); whether they did.
  bool waitForWaiters(int n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiters_ >= n; });
  }

 private:
  const platform::Clock& real_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Mutable, like the mutex and the condition variable above, because the Clock methods that
  // update it are const.
  mutable int waiters_ = 0;
};

TEST(FileDigest, HashesWholeFilesAcrossChunks) {
  FakeFileSystem fs;
  fs.setContents("/abc", "abc");
  fs.setContents("/empty", "");
  fs.setContents("/million", std::string(1'000'000, 'a'));
  EXPECT_EQ(fileDigest(fs, "/abc"), kAbcDigest);
  // An empty file is no failure: it yields the digest of zero bytes.
  EXPECT_EQ(fileDigest(fs, "/empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fileDigest(fs, "/million"), kMillionADigest);
}

// Hands out a scripted text in pieces of its own sizes, whatever the reader's buffer.
class PiecewiseReader final : public platform::ReadFile {
 public:
  explicit PiecewiseReader(std::vector<Result<std::string>> pieces) : reads_(std::move(pieces)) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override { return reads_.read(buffer); }

 private:
  testing::ScriptedReads reads_;
};

TEST(FileDigest, FilesOfSeveralBlocksAndShortReadsHashAsOneText) {
  // Two full blocks and a tail of 7 bytes, so the loop has to handle whole blocks as well as a
  // partial last one.
  std::string several(2 * kDigestBlockBytes + 7, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with a block size that is
  // a power of two; blocks that were swapped or read twice would then change the digest.
  for (std::size_t i = 0; i < several.size(); ++i)
    several[i] = static_cast<char>(i % 251);
  FakeFileSystem fs;
  fs.setContents("/several", several);
  // Here the data ends exactly at a block boundary, where a full block is not followed by a
  // partial one.
  fs.setContents("/one-block", several.substr(0, kDigestBlockBytes));
  EXPECT_EQ(fileDigest(fs, "/several"), tavrune::testsupport::sha256HexOf(several));
  EXPECT_EQ(fileDigest(fs, "/one-block"),
            tavrune::testsupport::sha256HexOf(several.substr(0, kDigestBlockBytes)));

  // Three reads of one byte each must hash like "abc" in one piece: a short read is not the end of
  // the file.
  PiecewiseReader pieces({std::string("a"), std::string("b"), std::string("c")});
  EXPECT_EQ(readerDigest(pieces), kAbcDigest);
  // An error after two good bytes discards the partial state; the result is nullopt, not the
  // digest of "ab".
  PiecewiseReader failing({std::string("ab"), Error{5, "I/O error (os error 5)", {}}});
  EXPECT_EQ(readerDigest(failing), std::nullopt);
}

TEST(FileDigest, MissingOrUnreadableFilesFail) {
  FakeFileSystem fs;
  fs.setContents("/broken", std::string(10'000, 'x'));
  // This failure is injected into the read, while the missing path has no file at all. Both must
  // come out as nullopt.
  fs.injectFailure(FakeFileSystem::Op::Read, Error{5, "I/O error (os error 5)", {}}, "/broken");
  EXPECT_EQ(fileDigest(fs, "/missing"), std::nullopt);
  EXPECT_EQ(fileDigest(fs, "/broken"), std::nullopt);
}

class DigestWithin : public ::testing::Test {
 protected:
  DigestWithin() { files_.setContents("/core.exe", "abc"); }

  // Four computations of paths of their own ("/a.exe" to "/d.exe"), each blocked in its first
  // read, their callers waiting.
  std::vector<std::future<DigestOutcome>> fourBlockedComputations(
      DigestService& service, const WaiterCountingClock& clock) {
    std::vector<std::future<DigestOutcome>> running;
    for (const char* path : {"/a.exe", "/b.exe", "/c.exe", "/d.exe"}) {
      files_.setContents(path, "abc");
      // path is captured by value because the loop variable moves on while the thread runs. The
      // service is captured by reference, so it has to outlive the returned futures.
      running.push_back(std::async(std::launch::async, [&service, path] {
        // The hour-long budget keeps these callers waiting while a test advances its fake clock by
        // milliseconds.
        return service.digestWithin(path, std::chrono::hours(1));
      }));
    }
    // Both waits are needed: the first shows that all four computations occupy their places, the
    // second that their callers are counted, so the next caller to wait is number five.
    gated_.waitForReaders(4);
    clock.waitForWaiters(4);
    return running;
  }

  FakeFileSystem files_;
  // Refers to files_, so it must be declared after it.
  GatedFileSystem gated_{files_};
  testing::FakeThreads threads_;
};

TEST_F(DigestWithin, OverlappingCallersForOnePathShareOneComputation) {
  const WaiterCountingClock clock;
  DigestService service(gated_, threads_, clock);
  auto first =
      std::async(std::launch::async, [&] { return service.digestWithin("/core.exe", 60s); });
  // The second caller starts only once the first one's computation is known to be running;
  // otherwise it would be unclear which of them launched it.
  gated_.waitForReaders(1);
  auto second =
      std::async(std::launch::async, [&] { return service.digestWithin("/core.exe", 60s); });
  clock.waitForWaiters(2);  // both wait on the running job
  gated_.open();
  EXPECT_EQ(first.get(), DigestOutcome(DigestText{kAbcDigest}));
  EXPECT_EQ(second.get(), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  // Two results from one launch prove the sharing; the digests alone would be equal either way.
  EXPECT_EQ(threads_.launches(), 1U);
  EXPECT_EQ(threads_.names(), std::vector<std::string>{"w4b-hash"});
}

TEST_F(DigestWithin, PathsThatDifferInLetterCaseAreTwoComputations) {
  files_.setContents("/CORE.exe", "abc");
  gated_.open();
  DigestService service(gated_, threads_, platform::realSystem().clock);
  EXPECT_EQ(service.digestWithin("/core.exe", 60s), DigestOutcome(DigestText{kAbcDigest}));
  EXPECT_EQ(service.digestWithin("/CORE.exe", 60s), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  EXPECT_EQ(threads_.launches(), 2U);
}

TEST_F(DigestWithin, NothingIsCachedOnceAComputationHasFinished) {
  gated_.open();
  DigestService service(gated_, threads_, platform::realSystem().clock);
  EXPECT_EQ(service.digestWithin("/core.exe", 60s), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  files_.setContents("/core.exe", std::string(1'000'000, 'a'));
  EXPECT_EQ(service.digestWithin("/core.exe", 60s), DigestOutcome(DigestText{kMillionADigest}));
  threads_.joinAll();
  EXPECT_EQ(threads_.launches(), 2U);
}

TEST_F(DigestWithin, ZeroBudgetTimesOutAndTheComputationStillEnds) {
  DigestService service(gated_, threads_, platform::realSystem().clock);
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
  // Both waits must come before the clock moves. A caller that took its deadline after the advance
  // would get 11 + 10 = 21 ms, which the fake clock never reaches, and the get below would hang.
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
  // The patient caller got its digest from the thread launched for the impatient one; a timeout
  // ends the wait, not the computation.
  EXPECT_EQ(threads_.launches(), 1U);
}

TEST_F(DigestWithin, AFifthComputationWaitsForAPlaceAndItsCallerTimesOutWithoutOne) {
  testing::FakeClock fake(testing::FakeClock::Advance::Never);
  const WaiterCountingClock clock(fake);
  DigestService service(gated_, threads_, clock);
  std::vector<std::future<DigestOutcome>> running = fourBlockedComputations(service, clock);
  auto fifth =
      std::async(std::launch::async, [&] { return service.digestWithin("/core.exe", 10ms); });
  clock.waitForWaiters(5);  // the fifth waits for a place
  // Past the fifth caller's 10 ms, but far from the hour that the other four have, so it alone
  // times out.
  fake.advance(11ms);
  EXPECT_EQ(fifth.get(), DigestOutcome(DigestTimedOut{}));
  EXPECT_EQ(threads_.launches(), 4U);
  gated_.open();
  for (auto& caller : running)
    EXPECT_EQ(caller.get(), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  // Still four after places became free: the request was dropped together with its caller and does
  // not start late.
  EXPECT_EQ(threads_.launches(), 4U);
}

TEST_F(DigestWithin, AWaitingComputationStartsWhenOneOfTheFourEnds) {
  const WaiterCountingClock clock;
  DigestService service(gated_, threads_, clock);
  std::vector<std::future<DigestOutcome>> running = fourBlockedComputations(service, clock);
  auto fifth =
      std::async(std::launch::async, [&] { return service.digestWithin("/core.exe", 1h); });
  clock.waitForWaiters(5);
  EXPECT_EQ(threads_.launches(), 4U);
  // Frees a single place while the other three stay blocked, so the fifth launch can only come
  // from this one ending.
  gated_.open("/b.exe");
  EXPECT_EQ(running[1].get(), DigestOutcome(DigestText{kAbcDigest}));
  gated_.waitForReaders(5);  // the fifth computation began with the place "/b.exe" left
  EXPECT_EQ(threads_.launches(), 5U);
  gated_.open("/core.exe");
  EXPECT_EQ(fifth.get(), DigestOutcome(DigestText{kAbcDigest}));
  // Releases the remaining three. Index 1 is skipped below because a std::future gives its result
  // only once.
  gated_.open();
  for (const std::size_t i : {0U, 2U, 3U})
    EXPECT_EQ(running[i].get(), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
}

TEST_F(DigestWithin, ACallerWaitingForAPlaceJoinsTheComputationOfItsPathOnceItStarts) {
  const WaiterCountingClock clock;
  DigestService service(gated_, threads_, clock);
  std::vector<std::future<DigestOutcome>> running;
  for (const std::string path : {"/a.exe", "/b.exe", "/c.exe", "/d.exe"}) {
    files_.setContents(path, "abc");
    running.push_back(
        std::async(std::launch::async, [&, path] { return service.digestWithin(path, 1h); }));
  }
  gated_.waitForReaders(4);
  clock.waitForWaiters(4);
  auto first =
      std::async(std::launch::async, [&] { return service.digestWithin("/core.exe", 1h); });
  auto second =
      std::async(std::launch::async, [&] { return service.digestWithin("/core.exe", 1h); });
  // Four callers wait for their results and two for a place, which makes six. When a place frees
  // up, those two begin a second wait each, now for the computation, and the count reaches eight.
  clock.waitForWaiters(6);
  EXPECT_EQ(threads_.launches(), 4U);  // both wait for a place
  gated_.open("/a.exe");
  gated_.waitForReaders(5);
  // Both wait for that computation: the one that started it and the one that joined it.
  EXPECT_TRUE(clock.waitForWaiters(8));
  // Opened only after both callers have joined. Had the computation ended earlier, the second
  // caller might have found nothing to join and launched a sixth.
  gated_.open("/core.exe");
  EXPECT_EQ(first.get(), DigestOutcome(DigestText{kAbcDigest}));
  EXPECT_EQ(second.get(), DigestOutcome(DigestText{kAbcDigest}));
  EXPECT_EQ(threads_.launches(), 5U);
  gated_.open();
  for (auto& caller : running)
    EXPECT_EQ(caller.get(), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  EXPECT_EQ(threads_.launches(), 5U);
}

// Fixture for computations that lose their callers, over endless files and a clock that moves only
// when a test advances it. The service is declared last because it refers to the other members; it
// is therefore also destroyed first.
class AbandonedDigest : public ::testing::Test {
 protected:
  testing::FakeClock fake_{testing::FakeClock::Advance::Never};
  const WaiterCountingClock clock_{fake_};
  SteppedFileSystem files_;
  testing::FakeThreads threads_;
  DigestService service_{files_, threads_, clock_};
};

TEST_F(AbandonedDigest, StopsAtItsNextBlockOnceEveryCallerGaveUpAndALaterCallerStartsAfresh) {
  auto first = std::async(std::launch::async, [&] { return service_.digestWithin("/big", 10ms); });
  auto second = std::async(std::launch::async, [&] { return service_.digestWithin("/big", 20ms); });
  // Two callers but one read begun: they share a computation, which is now blocked in its first
  // block.
  files_.waitFor([](const auto& c) { return c.readsBegun == 1; });
  clock_.waitForWaiters(2);
  // At 11 ms the first caller's 10 ms are over, while the second still has 9 ms left.
  fake_.advance(11ms);
  EXPECT_EQ(first.get(), DigestOutcome(DigestTimedOut{}));
  files_.allowReads(1);
  files_.waitFor([](const auto& c) { return c.readsBegun == 2; });  // one caller still waits
  // Brings the clock to 21 ms, past the second caller's 20 ms.
  fake_.advance(10ms);
  EXPECT_EQ(second.get(), DigestOutcome(DigestTimedOut{}));
  // Comes after the second caller's timeout has been confirmed, so nobody is waiting any more when
  // the second block completes and the computation looks for callers.
  files_.allowReads(1);
  const auto counts =
      files_.waitFor([](const auto& c) { return c.closed == 1 || c.readsBegun == 3; });
  EXPECT_EQ(counts.closed, 1);
  EXPECT_EQ(counts.readsBegun, 2);
  files_.endFiles();  // lets a computation that went on reading end all the same
  threads_.joinAll();

  // The files now end at once, so the result is the digest of zero bytes. That also shows that
  // nothing of the two blocks read earlier was carried over.
  EXPECT_EQ(service_.digestWithin("/big", 1h),
            DigestOutcome(
                DigestText{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  EXPECT_EQ(threads_.launches(), 2U);
}

TEST_F(AbandonedDigest, ACallerArrivingBeforeItsNextBlockKeepsItReading) {
  auto impatient =
      std::async(std::launch::async, [&] { return service_.digestWithin("/big", 10ms); });
  files_.waitFor([](const auto& c) { return c.readsBegun == 1; });
  clock_.waitForWaiters(1);
  fake_.advance(11ms);
  EXPECT_EQ(impatient.get(), DigestOutcome(DigestTimedOut{}));
  auto patient = std::async(std::launch::async, [&] { return service_.digestWithin("/big", 1h); });
  // Between the timeout and this point the computation has no caller, but it is blocked in its
  // read and cannot notice. The new caller must be counted before that read is let through.
  clock_.waitForWaiters(2);
  files_.allowReads(1);
  // A second read begins, so the computation found the new caller when it finished its first
  // block.
  files_.waitFor([](const auto& c) { return c.readsBegun == 2; });
  files_.endFiles();
  // Only the kind of outcome is checked: the digest covers one full block of 'a' and so depends on
  // the block size.
  EXPECT_TRUE(std::holds_alternative<DigestText>(patient.get()));
  threads_.joinAll();
  EXPECT_EQ(threads_.launches(), 1U);
}

// The real file system, counting the files it has open (and the most at once), with a switch that
// makes every later read fail, so that a computation that does not stop by itself can be ended.
class CountedLocalFiles final : public platform::FileSystem {
 public:
  // Waits (in real time, at most `limit`, a safety net) until no file is open.
  [[nodiscard]] bool waitUntilNoneOpen(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_ == 0; });
  }
  [[nodiscard]] int mostOpenAtOnce() {
    const std::lock_guard lock(mutex_);
    return mostOpen_;
  }
  void failReads() { failReads_ = true; }

  std::string join(std::string_view dir, std::string_view name) const override {
    return real_.join(dir, name);
  }
  Status createDirectories(const std::string& dir) override { return real_.createDirectories(dir); }
  Status createOwnDirectory(const std::string& dir, platform::OwnFolderKind kind) override {
    return real_.createOwnDirectory(dir, kind);
  }
  Result<std::unique_ptr<platform::HeldDirectory>> openDirectory(const std::string& dir) override {
    return real_.openDirectory(dir);
  }
  Result<std::unique_ptr<platform::ReadFile>> openRead(const std::string& path) override {
    auto file = real_.openRead(path);
    if (!file) return file.error();
    {
      const std::lock_guard lock(mutex_);
      mostOpen_ = std::max(mostOpen_, ++open_);
    }
    return std::unique_ptr<platform::ReadFile>(
        std::make_unique<Counted>(*this, std::move(file).value()));
  }

 private:
  class Counted final : public platform::ReadFile {
   public:
    Counted(CountedLocalFiles& files, std::unique_ptr<platform::ReadFile> real)
        : files_(files), real_(std::move(real)) {}
    ~Counted() override {
      // The real file is closed before the count drops, so whoever sees zero open files knows that
      // they are really closed.
      real_.reset();
      {
        const std::lock_guard lock(files_.mutex_);
        --files_.open_;
      }
      files_.changed_.notify_all();
    }
    Result<std::size_t> read(std::span<std::byte> buffer) override {
      if (files_.failReads_) return Error{5, "I/O error (os error 5)", {}};
      return real_->read(buffer);
    }

   private:
    CountedLocalFiles& files_;
    std::unique_ptr<platform::ReadFile> real_;
  };

  platform::FileSystem& real_ = platform::realSystem().files;
  std::mutex mutex_;
  std::condition_variable changed_;
  int open_ = 0;      // under mutex_
  int mostOpen_ = 0;  // under mutex_
  std::atomic<bool> failReads_{false};
};

TEST(DigestOfARealFile, ComputationsEveryCallerAbandonedEndAndCloseTheirFiles) {
  namespace fs = std::filesystem;
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("tavrune-digest-" + std::to_string(random()));
  fs::create_directories(dir);
  // Sparse: a tebibyte that takes no room and hours to hash.
  const fs::path huge = dir / "huge.bin";
  std::ofstream(huge).close();
  fs::resize_file(huge, 1ULL << 40);
  const std::string base = dir.string();
  const std::vector<std::string> spellings{base + "/huge.bin",    base + "//huge.bin",
                                           base + "/./huge.bin",  base + "/.//huge.bin",
                                           base + "//./huge.bin", base + "/././huge.bin"};
  CountedLocalFiles files;
  testing::FakeThreads threads;
  DigestService service(files, threads, platform::realSystem().clock);
  std::vector<std::future<DigestOutcome>> callers;
  for (const auto& path : spellings)
    callers.push_back(
        std::async(std::launch::async, [&, path] { return service.digestWithin(path, 50ms); }));
  for (auto& caller : callers)
    EXPECT_EQ(caller.get(), DigestOutcome(DigestTimedOut{}));

  EXPECT_TRUE(files.waitUntilNoneOpen(30s));
  EXPECT_LE(files.mostOpenAtOnce(), 4);
  files.failReads();
  threads.joinAll();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST_F(DigestWithin, AThreadThatCannotStartFailsAndLeavesNoEntry) {
  gated_.open();
  threads_.failLaunches(testing::FakeThreads::resourceExhausted(), 1);
  DigestService service(gated_, threads_, platform::realSystem().clock);
  EXPECT_EQ(service.digestWithin("/core.exe", 60s), DigestOutcome(DigestFailed{}));
  EXPECT_EQ(service.digestWithin("/core.exe", 60s), DigestOutcome(DigestText{kAbcDigest}));
  threads_.joinAll();
  EXPECT_EQ(threads_.attempts(), 2U);
}

TEST_F(DigestWithin, AMissingFileFailsForEveryWaiter) {
  const WaiterCountingClock clock;
  DigestService service(gated_, threads_, clock);
  // The path has no contents, so the failure appears only when the gate opens, by which time both
  // callers are waiting.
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
  // The second caller receives the shared failure and does not try again with a computation of its
  // own.
  EXPECT_EQ(threads_.launches(), 1U);
}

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

  // Keeps each launched body until the test runs them all.
  testing::FakeThreads threads(testing::FakeThreads::Mode::Deferred);
  const WaiterCountingClock clock;
  DigestService service(files, threads, clock);
  auto first =
      std::async(std::launch::async, [&] { return service.digestHeldWithin(*heldA.value(), 1h); });
  threads.waitForLaunches(1);
  auto replaced =
      std::async(std::launch::async, [&] { return service.digestHeldWithin(*heldB.value(), 1h); });
  threads.waitForLaunches(2);
  auto sameFile = std::async(std::launch::async,
                             [&] { return service.digestHeldWithin(*heldAgain.value(), 1h); });
  clock.waitForWaiters(3);
  EXPECT_EQ(threads.launches(), 2U);
  threads.runDeferred();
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
  // Keeps each launched body until the test runs them all.
  testing::FakeThreads threads(testing::FakeThreads::Mode::Deferred);
  DigestService service(files, threads, platform::realSystem().clock);
  EXPECT_EQ(service.digestHeldWithin(*held.value(), 1h), DigestOutcome(DigestFailed{}));
  EXPECT_EQ(threads.launches(), 0U);
}

}  // namespace
}  // namespace tavrune::owner

namespace tavrune::owner {
namespace {

using namespace std::chrono_literals;

// Held executables of FakeProcesses and a digest service over them, whose computations run on
// threads of their own (or are kept, when the test defers "w4b-hash").
class HeldDigests : public ::testing::Test {
 protected:
  std::unique_ptr<platform::HeldExecutable> hold(const std::string& path) {
    auto held = processes_.holdExecutable(path);
    EXPECT_TRUE(held) << path;
    return held ? std::move(held).value() : nullptr;
  }
  DigestOutcome digestOf(const std::string& path, std::chrono::nanoseconds budget = 1h) {
    auto held = hold(path);
    if (!held) return DigestFailed{};
    return service_.digestHeldWithin(*held, budget);
  }
  static DigestOutcome digestText(std::string_view contents) {
    return DigestText{tavrune::testsupport::sha256HexOf(std::string(contents))};
  }

  testing::FakeClock clock_;
  testing::FakeProcesses processes_{clock_};
  FakeFileSystem files_;
  testing::FakeThreads threads_;
  const WaiterCountingClock waiters_;
  DigestService service_{files_, threads_, waiters_, tavrune::testsupport::sha256HexOf("abc")};
};

// One file under many spellings of its path is one computation that all of them share.
TEST_F(HeldDigests, EverySpellingOfOneFileSharesOneComputation) {
  constexpr int kSpellings = 8;
  processes_.addExecutable("/opt/core", "abc");
  std::vector<std::unique_ptr<platform::HeldExecutable>> held;
  for (int i = 0; i < kSpellings; ++i) {
    const std::string spelling =
        "/opt" + std::string(static_cast<std::size_t>(i + 1), '/') + "core";
    processes_.aliasExecutable(spelling, "/opt/core");
    held.push_back(hold(spelling));
    ASSERT_NE(held.back(), nullptr);
  }
  threads_.defer("w4b-hash");
  std::vector<std::future<DigestOutcome>> callers;
  for (auto& executable : held) {
    callers.push_back(std::async(std::launch::async, [&service = service_, &executable] {
      return service.digestHeldWithin(*executable, 1h);
    }));
  }
  ASSERT_TRUE(waiters_.waitForWaiters(kSpellings));
  EXPECT_EQ(threads_.launched("w4b-hash"), 1U);
  threads_.stopDeferring("w4b-hash");
  threads_.runDeferred();
  for (auto& caller : callers)
    EXPECT_EQ(caller.get(), digestText("abc"));
  threads_.joinAll();
  EXPECT_EQ(processes_.executableBytesRead(), 3U);
}

// The digest of an unchanged file is remembered: a later holder gets it at once, without a
// computation and without waiting for a place, also when every place is taken.
TEST_F(HeldDigests, AnUnchangedFileIsAnsweredFromMemoryWithoutWaitingForAPlace) {
  processes_.addExecutable("/opt/core", "abc");
  ASSERT_EQ(digestOf("/opt/core"), digestText("abc"));
  threads_.joinAll();
  const std::size_t read = processes_.executableBytesRead();

  threads_.defer("w4b-hash");  // four computations of other files that never end
  std::vector<std::future<DigestOutcome>> blocked;
  std::vector<std::unique_ptr<platform::HeldExecutable>> others;
  for (const char* path : {"/a", "/b", "/c", "/d"}) {
    processes_.addExecutable(path, path);
    others.push_back(hold(path));
    blocked.push_back(
        std::async(std::launch::async, [&service = service_, held = others.back().get()] {
          return service.digestHeldWithin(*held, 1h);
        }));
  }
  threads_.waitForLaunches(5);
  ASSERT_TRUE(waiters_.waitForWaiters(4));

  EXPECT_EQ(digestOf("/opt/core", 0ns), digestText("abc"));
  EXPECT_EQ(processes_.executableBytesRead(), read);
  EXPECT_EQ(threads_.launched("w4b-hash"), 5U);

  threads_.stopDeferring("w4b-hash");
  threads_.runDeferred();
  for (auto& caller : blocked)
    EXPECT_NE(caller.get(), DigestOutcome(DigestTimedOut{}));
}

// Another size, last-write time, change time or file (the same stamp, another identity) is
// another computation, whose digest is that of what the file holds now.
TEST_F(HeldDigests, AChangedStampOrAnotherFileIsHashedAfresh) {
  struct Case {
    const char* what;
    std::function<void(testing::FakeProcesses&, const platform::FileStamp&)> change;
  };
  const std::vector<Case> cases = {
      {"size",
       [](auto& p, const platform::FileStamp& s) {
         p.rewriteExecutable("/opt/core", "abcd", {s.size + 1, s.lastWrite, s.change});
       }},
      {"last-write time",
       [](auto& p, const platform::FileStamp& s) {
         p.rewriteExecutable("/opt/core", "abcd", {s.size, s.lastWrite + 1, s.change});
       }},
      {"change time",
       [](auto& p, const platform::FileStamp& s) {
         p.rewriteExecutable("/opt/core", "abcd", {s.size, s.lastWrite, s.change + 1});
       }},
      {"identity",
       [](auto& p, const platform::FileStamp& s) {
         p.addExecutable("/opt/core", "abcd");  // a new file at the path
         p.rewriteExecutable("/opt/core", "abcd", s);
       }},
  };
  for (const Case& c : cases) {
    processes_.addExecutable("/opt/core", "abc");
    const auto before = hold("/opt/core")->stamp();
    ASSERT_TRUE(before);
    ASSERT_EQ(digestOf("/opt/core"), digestText("abc")) << c.what;
    ASSERT_EQ(digestOf("/opt/core"), digestText("abc")) << c.what;  // remembered
    threads_.joinAll();
    const std::size_t launches = threads_.launched("w4b-hash");
    c.change(processes_, *before);
    EXPECT_EQ(digestOf("/opt/core"), digestText("abcd")) << c.what;
    threads_.joinAll();
    EXPECT_EQ(threads_.launched("w4b-hash"), launches + 1) << c.what;
  }
}

// At most kRememberedDigests are remembered, the least recently used leaving first; the kept
// (admitted) digest stays however many other files are hashed after it.
TEST_F(HeldDigests, TheTableIsBoundedAndTheKeptDigestOutlastsOthers) {
  processes_.addExecutable("/opt/core", "abc");  // its digest is the kept one
  ASSERT_EQ(digestOf("/opt/core"), digestText("abc"));
  for (std::size_t i = 0; i < kRememberedDigests; ++i) {
    const std::string path = "/other" + std::to_string(i);
    processes_.addExecutable(path, path);
    ASSERT_EQ(digestOf(path), digestText(path));
  }
  threads_.joinAll();
  const std::size_t launches = threads_.launched("w4b-hash");
  ASSERT_EQ(launches, kRememberedDigests + 1);

  EXPECT_EQ(digestOf("/opt/core"), digestText("abc"));
  const std::string newest = "/other" + std::to_string(kRememberedDigests - 1);
  EXPECT_EQ(digestOf(newest), digestText(newest));
  threads_.joinAll();
  EXPECT_EQ(threads_.launched("w4b-hash"), launches) << "the kept and the newest were remembered";

  EXPECT_EQ(digestOf("/other0"), digestText("/other0"));  // the oldest other one left
  threads_.joinAll();
  EXPECT_EQ(threads_.launched("w4b-hash"), launches + 1);
}

// A file whose contents the kernel makes up is never read: answered as unreadable.
TEST_F(HeldDigests, AFileOnAPseudoFileSystemIsNeverRead) {
  processes_.addExecutable("/proc/1/wchan", "do_epoll_wait");
  processes_.placeOnPseudoFileSystem("/proc/1/wchan");
  EXPECT_EQ(digestOf("/proc/1/wchan"), DigestOutcome(DigestFailed{}));
  EXPECT_EQ(threads_.launches(), 0U);
  EXPECT_EQ(processes_.executableBytesRead(), 0U);
}

}  // namespace
}  // namespace tavrune::owner
