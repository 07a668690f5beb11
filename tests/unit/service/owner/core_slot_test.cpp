#include "service/owner/core_slot.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_processes.h"
#include "owner_test_support.h"
#include "service/owner/core_launch.h"
#include "service/owner/json_values.h"

namespace tavrune::owner {
namespace {

using namespace std::chrono_literals;
using testing::FakeProcessSpec;
using testing::OnTerminate;
using testing::ProcessCallKind;
using testsupport::childOf;

// --- The generation history ---

constexpr std::uint64_t kBaseStart = 133000000000000000ULL;

// An owner is identified by pid and start time together. Both are derived from a small index, so a
// test can name an owner by its number and tell at once which is the oldest.
class GenerationHistoryTest : public ::testing::Test {
 protected:
  // Owner process i: pid 100 + i, start time kBaseStart + 1000 * i (so i = 0 is the oldest).
  static std::uint32_t pidOf(int i) { return static_cast<std::uint32_t>(100 + i); }
  // The steps of 1000 leave gaps: startOf(7) + 1 still lies between owners 7 and 8 and equals no
  // other owner's start time.
  static std::uint64_t startOf(int i) { return kBaseStart + 1000u * static_cast<std::uint64_t>(i); }

  void addLive(int i) { processes_.add({.pid = pidOf(i), .startTime = startOf(i)}); }
  // The process is present but refuses to be opened, so nobody can tell whether it is still the
  // recorded one.
  void addIndeterminate(int i) {
    processes_.add(
        {.pid = pidOf(i), .startTime = startOf(i), .openError = testing::accessDeniedError()});
  }
  // The process table is passed along because a full history has to find out which of its owners
  // are gone before it can take a new one.
  void record(int i, std::uint64_t generation = 1, GenerationMark mark = GenerationMark::Seen) {
    history_.record(processes_, {pidOf(i), startOf(i)}, generation, mark);
  }
  bool has(int i) const { return history_.contains({pidOf(i), startOf(i)}); }

  testing::FakeClock clock_;
  testing::FakeProcesses processes_{clock_};
  GenerationHistory history_;
};

TEST_F(GenerationHistoryTest, MissingEntryReadsAsZeros) {
  // An owner that was never recorded gives zeros, not an error, so a caller can compare
  // generations without asking first whether the entry exists.
  EXPECT_EQ(history_.entryFor({1, 2}), (GenerationEntry{0, 0}));
}

TEST_F(GenerationHistoryTest, MaxSeenAndMaxRetiredNeverDecrease) {
  struct Step {
    std::uint64_t generation;
    GenerationMark mark;
    GenerationEntry after;
  };
  constexpr auto kSeen = GenerationMark::Seen;
  constexpr auto kRetired = GenerationMark::Retired;
  // Seen can raise only the first number, Retired can raise both. After {5, 3}, retiring 7 gives
  // {7, 7}, since a retired generation also counts as seen. Retiring 2 or 0 is below what is
  // stored and changes nothing.
  const Step steps[] = {
      {5, kSeen, {5, 0}}, {3, kRetired, {5, 3}}, {2, kRetired, {5, 3}},
      {4, kSeen, {5, 3}}, {7, kRetired, {7, 7}}, {0, kRetired, {7, 7}},
  };
  for (const Step& s : steps) {
    record(0, s.generation, s.mark);
    EXPECT_EQ(history_.entryFor({pidOf(0), startOf(0)}), s.after) << s.generation;
  }
  EXPECT_EQ(history_.size(), 1u);
}

TEST_F(GenerationHistoryTest, SeventeenthLiveOwnerEvictsTheOldestStartTime) {
  // Recorded out of start-time order, so that the oldest is not simply the first recorded.
  for (int i = 15; i >= 0; --i) {
    // All owners are alive here, so none can be dropped as gone and the start time has to decide.
    addLive(i);
    record(i);
  }
  ASSERT_EQ(history_.size(), 16u);
  addLive(16);
  record(16, 3);
  EXPECT_EQ(history_.size(), 16u);
  // Owner 0 was recorded last of the first 16 but has the lowest start time. Eviction in order of
  // recording would have removed owner 15 instead.
  EXPECT_FALSE(has(0));
  EXPECT_TRUE(has(1));
  EXPECT_EQ(history_.entryFor({pidOf(16), startOf(16)}), (GenerationEntry{3, 0}));
}

TEST_F(GenerationHistoryTest, RecordingForAnExistingEntryNeverEvicts) {
  for (int i = 0; i < 16; ++i) {
    addLive(i);
    record(i);
  }
  // Even entries whose process is gone stay while no new owner process is recorded.
  processes_.remove(pidOf(3));
  // Updating an entry that exists needs no room, so the two records below must not open a single
  // process, even though the history is full.
  const std::size_t opensBefore = processes_.count(ProcessCallKind::Open);
  record(0, 9, GenerationMark::Retired);
  record(3, 2);
  EXPECT_EQ(history_.size(), 16u);
  EXPECT_TRUE(has(3));
  EXPECT_EQ(processes_.count(ProcessCallKind::Open), opensBefore);
}

TEST_F(GenerationHistoryTest, GoneEntriesAreDroppedOnlyWhenFull) {
  for (int i = 0; i < 15; ++i) {
    addLive(i);
    record(i);
  }
  // Three owner processes end; while the history is not full they keep their entries.
  for (const int i : {2, 5, 9})
    processes_.remove(pidOf(i));
  addLive(15);
  record(15);
  EXPECT_EQ(history_.size(), 16u);
  EXPECT_TRUE(has(2));
  // The sixteenth entry still fits, so nobody's liveness was checked and the three ended owners
  // went unnoticed.
  EXPECT_EQ(processes_.count(ProcessCallKind::Open), 0u);

  addLive(16);
  record(16);
  // The seventeenth owner finds the history full: 16 entries less the 3 gone ones, plus the new
  // one, makes 14. All gone entries go in one pass, not just as many as are needed.
  EXPECT_EQ(history_.size(), 14u);
  for (const int i : {2, 5, 9})
    EXPECT_FALSE(has(i)) << i;
  // With room made by the gone entries, the oldest live one stays.
  EXPECT_TRUE(has(0));
  EXPECT_TRUE(has(16));
}

TEST_F(GenerationHistoryTest, ReusedIdCountsAsGone) {
  for (int i = 0; i < 16; ++i) {
    addLive(i);
    record(i);
  }
  // Pid 107 now belongs to a process with another start time, so the recorded owner must have
  // ended. Comparing pids alone would keep its entry and cost owner 0 its place.
  processes_.add({.pid = pidOf(7), .startTime = startOf(7) + 1});
  addLive(16);
  record(16);
  EXPECT_FALSE(has(7));
  EXPECT_TRUE(has(0));
  EXPECT_EQ(history_.size(), 16u);
}

TEST_F(GenerationHistoryTest, IndeterminateEntriesStayAndTheOldestGoes) {
  for (int i = 0; i < 16; ++i) {
    // An owner that cannot be checked is not treated as gone. With nothing to drop, eviction falls
    // back on the oldest start time, just as for live owners.
    addIndeterminate(i);
    record(i);
  }
  addLive(16);
  record(16);
  EXPECT_EQ(history_.size(), 16u);
  EXPECT_FALSE(has(0));
  for (int i = 1; i <= 16; ++i)
    EXPECT_TRUE(has(i)) << i;
}

// --- The slot ---

constexpr std::uint32_t kChildPid = 5000;
constexpr std::uint32_t kSlotOwnerPid = 600;
constexpr std::uint64_t kSlotOwnerStart = 133000000000000000ULL;

// Describes an owner whose core has the pid that child() gives its process, so the owner and the
// child in the slot match. The last value is the generation, which the logged view shows as 4.
SlotOwner owner(std::string sessionId = "session-abcdefgh") {
  return SlotOwner{std::move(sessionId),
                   CoreIdentity{kChildPid, 133000000000000077ULL, R"(\\?\C:\core.exe)"},
                   {kSlotOwnerPid, kSlotOwnerStart},
                   4};
}

class CoreSlotTest : public ::testing::Test {
 protected:
  // Mirror threads use the fakes: they end before the fakes do.
  ~CoreSlotTest() override { threads_.joinAll(); }
  // Any pid in the spec is overwritten, so tests set only how the process behaves.
  CoreChild child(FakeProcessSpec spec = {}) {
    spec.pid = kChildPid;
    return childOf(world_.processes, std::move(spec));
  }
  std::string view() {
    auto hold = slot_.lock();
    return compactJson(slotViewJson(hold.viewForLog()));
  }

  // Built first because world_ takes it, as slot_ takes the services of world_. Destruction runs
  // the other way round, which is why the threads have to be joined before any member goes.
  testing::FakeThreads threads_;
  testsupport::OwnerWorld world_{threads_};
  CoreSlot slot_{world_.services};
};

TEST_F(CoreSlotTest, EmptySlot) {
  auto hold = slot_.lock();
  const SlotSnapshot snapshot = hold.snapshotFor({kSlotOwnerPid, kSlotOwnerStart});
  EXPECT_FALSE(snapshot.owner);
  EXPECT_FALSE(snapshot.childAlive);
  EXPECT_FALSE(snapshot.ownerLiveness);
  EXPECT_EQ(snapshot.requesterHistory, (GenerationEntry{0, 0}));
  EXPECT_EQ(compactJson(slotViewJson(hold.viewForLog())), R"({"state":"empty"})");
  // With no child to poll and no owner to check, neither the snapshot nor the view may touch a
  // process.
  EXPECT_TRUE(world_.processes.calls().empty());
}

TEST_F(CoreSlotTest, ChildThatEndedByItselfIsNotAliveButStillShown) {
  {
    // This hold ends with the block, so the clock moves on while the slot is free and lock() below
    // gets a fresh hold.
    auto hold = slot_.lock();
    hold.installChild(child({.endsAfter = 5s}));
    EXPECT_TRUE(hold.snapshotFor({1, 1}).childAlive);
  }
  world_.clock.advance(5s);
  auto hold = slot_.lock();
  // The end is noticed by polling, at exactly 5 s. Noticing it does not empty the slot: the view
  // goes by whether a child is held, not by whether it still runs.
  EXPECT_FALSE(hold.snapshotFor({1, 1}).childAlive);
  EXPECT_EQ(compactJson(slotViewJson(hold.viewForLog())),
            R"({"childPid":5000,"state":"ownerlessChild"})");
}

TEST_F(CoreSlotTest, ChildWhosePollFailsCountsAsAlive) {
  auto hold = slot_.lock();
  // The process has ended, but the single queued error is what the first poll gets. Not knowing
  // counts as alive, so a child is never given up on a failed poll. The second snapshot polls
  // again and learns the truth.
  hold.installChild(child({.ended = true, .pollErrors = {testing::otherProcessError()}}));
  EXPECT_TRUE(hold.snapshotFor({1, 1}).childAlive);
  EXPECT_FALSE(hold.snapshotFor({1, 1}).childAlive);
}

TEST_F(CoreSlotTest, OwnedSlotShowsTheOwnerAndItsLiveness) {
  // Without a process of this pid and start time the owner would read as Gone, as in the next
  // test.
  world_.processes.add({.pid = kSlotOwnerPid, .startTime = kSlotOwnerStart});
  auto hold = slot_.lock();
  hold.installChild(child());
  hold.setOwner(owner("\xC3\xA9t\xC3\xA9-session-id"));
  hold.recordGeneration({kSlotOwnerPid, kSlotOwnerStart}, 4, GenerationMark::Seen);
  const SlotSnapshot snapshot = hold.snapshotFor({kSlotOwnerPid, kSlotOwnerStart});
  ASSERT_TRUE(snapshot.owner);
  EXPECT_EQ(*snapshot.owner, owner("\xC3\xA9t\xC3\xA9-session-id"));
  EXPECT_TRUE(snapshot.childAlive);
  EXPECT_EQ(snapshot.ownerLiveness, ProcessLiveness::Alive);
  EXPECT_EQ(snapshot.requesterHistory, (GenerationEntry{4, 0}));
  // The prefix is cut after eight characters, not eight bytes: the two accented letters take two
  // bytes each, so it is ten bytes long. Cutting by bytes would give a shorter prefix and could
  // split a letter.
  EXPECT_EQ(compactJson(slotViewJson(hold.viewForLog())),
            "{\"corePid\":5000,\"coreStartTime\":133000000000000077,\"generation\":4,"
            "\"ownerPid\":600,\"ownerStartTime\":133000000000000000,"
            "\"sessionPrefix\":\"\xC3\xA9t\xC3\xA9-sess\",\"state\":\"owned\"}");
}

TEST_F(CoreSlotTest, OwnerLivenessFollowsTheOwnerProcess) {
  auto hold = slot_.lock();
  hold.setOwner(owner());
  // No process with the owner's pid exists yet. Once one exists but refuses to be opened, the
  // answer below is no longer Gone but Indeterminate.
  EXPECT_EQ(hold.snapshotFor({1, 1}).ownerLiveness, ProcessLiveness::Gone);
  world_.processes.add({.pid = kSlotOwnerPid,
                        .startTime = kSlotOwnerStart,
                        .openError = testing::accessDeniedError()});
  EXPECT_EQ(hold.ownerLiveness(), ProcessLiveness::Indeterminate);
  hold.clearOwner();
  EXPECT_EQ(hold.ownerLiveness(), std::nullopt);
}

TEST_F(CoreSlotTest, TakeChildAndConfirmWithoutChildDoesNothing) {
  auto hold = slot_.lock();
  EXPECT_EQ(hold.takeChildAndConfirm(1500ms), std::nullopt);
  EXPECT_TRUE(world_.processes.calls().empty());
}

TEST_F(CoreSlotTest, ConfirmedEndReleasesTheChild) {
  auto hold = slot_.lock();
  hold.installChild(child({.exitDelayAfterTerminate = 30ms}));
  const auto record = hold.takeChildAndConfirm(1500ms);
  // The 1500 in the record is the budget that was given, not the 30 ms that the end really took.
  EXPECT_EQ(record, (TerminationRecord{Accepted{}, ConfirmedExit{}, 1500}));
  EXPECT_FALSE(hold.hasChild());
  EXPECT_EQ(compactJson(slotViewJson(hold.viewForLog())), R"({"state":"empty"})");
}

TEST_F(CoreSlotTest, UnconfirmedEndKeepsTheChildInTheSlot) {
  auto hold = slot_.lock();
  hold.installChild(child({.onTerminate = OnTerminate::Ignored}));
  hold.setOwner(owner());
  const auto record = hold.takeChildAndConfirm(300ms);
  // The child outlived its 300 ms, so child and owner both stay in the slot and a later call can
  // try again.
  EXPECT_EQ(record, (TerminationRecord{Accepted{}, WaitTimeout{}, 300}));
  EXPECT_EQ(hold.childPid(), kChildPid);
  EXPECT_TRUE(hold.owner());
  // Still the same child: a second attempt reaches the same process.
  static_cast<void>(hold.takeChildAndConfirm(20ms));
  for (const auto& call : world_.processes.calls(ProcessCallKind::Terminate))
    EXPECT_EQ(call.pid, kChildPid);
  // A budget of 20 ms is just enough for a kill to be attempted, so the second call adds a second
  // terminate.
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Terminate), 2u);
}

TEST_F(CoreSlotTest, InstallChildReleasesThePreviousOneWithoutEndingIt) {
  auto hold = slot_.lock();
  hold.installChild(child());
  hold.installChild(childOf(world_.processes, {.pid = 5001}));
  EXPECT_EQ(hold.childPid(), 5001u);
  // Replacing a child only lets go of it. A caller that wants the old process ended has to reap it
  // first, as the v1 sequence below does.
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Terminate), 0u);
  EXPECT_FALSE(world_.processes.hasEnded(kChildPid));
}

TEST_F(CoreSlotTest, ReapChildEndsWaitsAndEmpties) {
  auto hold = slot_.lock();
  hold.reapChild();  // nothing to reap
  hold.installChild(child({.exitDelayAfterTerminate = 2s}));
  hold.reapChild();
  EXPECT_FALSE(hold.hasChild());
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Terminate), 1u);
  EXPECT_EQ(world_.processes.count(ProcessCallKind::WaitForever), 1u);
  // The wait has no budget: the clock stands at the full 2 s the child took to end. The early reap
  // of the empty slot added neither calls nor time.
  EXPECT_EQ(world_.clock.elapsed(), 2s);
}

// The v1 routes do their whole decision under one hold: owner, liveness, poll, reap, clear,
// launch (which starts the mirror) and install.
TEST_F(CoreSlotTest, WholeV1StartUnderOneHold) {
  world_.processes.addExecutable("/core", testsupport::kAdmittedContents);
  world_.processes.queueSpawn({.pid = 5002, .standardErrorReads = {std::string("up\n")}});
  {
    auto hold = slot_.lock();
    hold.installChild(child());
    hold.setOwner(owner());
  }
  auto hold = slot_.lock();
  ASSERT_TRUE(hold.owner());
  EXPECT_EQ(hold.owner()->sessionId, "session-abcdefgh");
  EXPECT_EQ(hold.ownerLiveness(), ProcessLiveness::Gone);
  const auto state = hold.tryWaitChild();
  ASSERT_TRUE(state && *state);
  EXPECT_TRUE(std::holds_alternative<platform::ProcessRunning>(**state));
  hold.reapChild();
  hold.clearOwner();
  // Hashed inside its launch, so that the digest is ready before the fake clock would jump.
  testing::FakeThreads digestThreads(testing::FakeThreads::Mode::Inline);
  DigestService digests(world_.files, digestThreads, world_.clock);
  auto admission =
      admitExecutable(world_.processes, digests, "/core", world_.services.admittedDigest);
  ASSERT_TRUE(std::holds_alternative<AdmittedExecutable>(admission));
  auto launched = launchCore(world_.services, *std::get<AdmittedExecutable>(admission).executable,
                             "/core", "a");
  ASSERT_TRUE(launched);
  hold.installChild(std::move(launched).value());
  threads_.joinAll();
  EXPECT_EQ(compactJson(slotViewJson(hold.viewForLog())),
            R"({"childPid":5002,"state":"ownerlessChild"})");
  EXPECT_EQ(world_.log.lines(), std::vector<std::string>{"up"});
  EXPECT_TRUE(world_.processes.hasEnded(kChildPid));
}

TEST_F(CoreSlotTest, HolderThatFailsLeavesTheSlotUsableAsItWasLeft) {
  EXPECT_THROW(
      {
        auto hold = slot_.lock();
        hold.setOwner(owner());
        hold.installChild(child());
        throw std::runtime_error("holder failed part-way");
      },
      std::runtime_error);
  // Unwinding released the first hold, otherwise this lock could not be had. Nothing is rolled
  // back: what the holder set before it threw stays in the slot.
  auto hold = slot_.lock();
  EXPECT_TRUE(hold.owner());
  EXPECT_EQ(hold.childPid(), kChildPid);
}

TEST_F(CoreSlotTest, HoldsSerialiseConcurrentDecisions) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest is
    // captured by reference, which holds because the workers are joined before this test returns.
    workers.emplace_back([&, t] {
      for (int round = 1; round <= kRounds; ++round) {
        auto hold = slot_.lock();
        // A read-modify-write of the history that only the lock keeps consistent.
        const auto before = hold.history().entryFor({1, 1}).maxSeen;
        // Both marks raise maxSeen, so each round adds exactly one whichever mark it uses.
        hold.recordGeneration(
            {1, 1}, before + 1,
            (round + t) % 2 == 0 ? GenerationMark::Retired : GenerationMark::Seen);
        hold.setOwner(owner(std::to_string(t)));
      }
    });
  }
  for (auto& w : workers)
    w.join();
  auto hold = slot_.lock();
  // 8 threads of 50 rounds make 400. If two holds overlapped, both could read the same value and
  // the total would fall short.
  EXPECT_EQ(hold.history().entryFor({1, 1}).maxSeen,
            static_cast<std::uint64_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace tavrune::owner
