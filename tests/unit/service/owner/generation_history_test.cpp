/*
 * Exercises how GenerationHistory keeps the highest seen and retired generation per owner, keyed
 * by process id and start time. The tests fill it through the fixture with fake processes that are
 * live, gone or impossible to open, then check which entries remain. Recording a new owner into a
 * full history of 16 drops the entries whose process is gone, and evicts the oldest start time
 * only if none is.
 */
#include "service/owner/generation_history.h"

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "fakes/fake_processes.h"

namespace tavrune::owner {
namespace {

using testing::ProcessCallKind;

constexpr std::uint64_t kBaseStart = 133000000000000000ULL;

class GenerationHistoryTest : public ::testing::Test {
 protected:
  // Owner process i: pid 100 + i, start time kBaseStart + 1000 * i (so i = 0 is the oldest).
  static std::uint32_t pidOf(int i) { return static_cast<std::uint32_t>(100 + i); }
  static std::uint64_t startOf(int i) { return kBaseStart + 1000u * static_cast<std::uint64_t>(i); }

  void addLive(int i) { processes_.add({.pid = pidOf(i), .startTime = startOf(i)}); }
  // The process exists but opening it fails with access denied, so its liveness can be neither
  // confirmed nor ruled out.
  void addIndeterminate(int i) {
    processes_.add(
        {.pid = pidOf(i), .startTime = startOf(i), .openError = testing::accessDeniedError()});
  }
  void record(int i, std::uint64_t generation = 1, GenerationMark mark = GenerationMark::Seen) {
    history_.record(processes_, pidOf(i), startOf(i), generation, mark);
  }
  bool has(int i) const { return history_.contains(pidOf(i), startOf(i)); }

  // Declared before processes_, which is constructed on it.
  testing::FakeClock clock_;
  testing::FakeProcesses processes_{clock_};
  GenerationHistory history_;
};

TEST_F(GenerationHistoryTest, MissingEntryReadsAsZeros) {
  EXPECT_EQ(history_.entryFor(1, 2), (GenerationEntry{0, 0}));
}

TEST_F(GenerationHistoryTest, MaxSeenAndMaxRetiredNeverDecrease) {
  struct Step {
    std::uint64_t generation;
    GenerationMark mark;
    GenerationEntry after;
  };
  constexpr auto kSeen = GenerationMark::Seen;
  constexpr auto kRetired = GenerationMark::Retired;
  // The steps act on one entry, so their order matters: retiring 3 after seeing 5 gives {5, 3},
  // while retiring 7 raises both values, because a retired generation also counts as seen.
  const Step steps[] = {
      {5, kSeen, {5, 0}}, {3, kRetired, {5, 3}}, {2, kRetired, {5, 3}},
      {4, kSeen, {5, 3}}, {7, kRetired, {7, 7}}, {0, kRetired, {7, 7}},
  };
  for (const Step& s : steps) {
    record(0, s.generation, s.mark);
    EXPECT_EQ(history_.entryFor(pidOf(0), startOf(0)), s.after) << s.generation;
  }
  EXPECT_EQ(history_.size(), 1u);
}

TEST_F(GenerationHistoryTest, SeventeenthLiveOwnerEvictsTheOldestStartTime) {
  // Recorded out of start-time order, so that the oldest is not simply the first recorded.
  for (int i = 15; i >= 0; --i) {
    addLive(i);
    record(i);
  }
  ASSERT_EQ(history_.size(), 16u);
  addLive(16);
  record(16, 3);
  EXPECT_EQ(history_.size(), 16u);
  EXPECT_FALSE(has(0));
  EXPECT_TRUE(has(1));
  EXPECT_EQ(history_.entryFor(pidOf(16), startOf(16)), (GenerationEntry{3, 0}));
}

TEST_F(GenerationHistoryTest, RecordingForAnExistingEntryNeverEvicts) {
  for (int i = 0; i < 16; ++i) {
    addLive(i);
    record(i);
  }
  // Even entries whose process is gone stay while no new owner process is recorded.
  processes_.remove(pidOf(3));
  const std::size_t opensBefore = processes_.count(ProcessCallKind::Open);
  record(0, 9, GenerationMark::Retired);
  record(3, 2);
  EXPECT_EQ(history_.size(), 16u);
  EXPECT_TRUE(has(3));
  // An unchanged count means that updating a known entry looks up no process, even in a full
  // history.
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
  EXPECT_EQ(processes_.count(ProcessCallKind::Open), 0u);

  addLive(16);
  record(16);
  // 16 entries minus the 3 gone plus the new one leaves 14.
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
  // The same id now reports a later start time, so entry 7 is gone: 16 - 1 + 1 stays 16 and the
  // oldest entry is spared.
  processes_.add({.pid = pidOf(7), .startTime = startOf(7) + 1});
  addLive(16);
  record(16);
  EXPECT_FALSE(has(7));
  EXPECT_TRUE(has(0));
  EXPECT_EQ(history_.size(), 16u);
}

TEST_F(GenerationHistoryTest, IndeterminateEntriesStayAndTheOldestGoes) {
  for (int i = 0; i < 16; ++i) {
    addIndeterminate(i);
    record(i);
  }
  addLive(16);
  record(16);
  EXPECT_EQ(history_.size(), 16u);
  // None of the 16 can be shown to be gone, so the start-time rule applies to indeterminate
  // entries too.
  EXPECT_FALSE(has(0));
  for (int i = 1; i <= 16; ++i)
    EXPECT_TRUE(has(i)) << i;
}

}  // namespace
}  // namespace tavrune::owner
