/*
 * Checks classifyStart as a table of decisions: each row pairs a slot's state with a start request
 * and names the class that must come back. The helpers build both sides from shared defaults, so a
 * row spells out just what matters to it: the owner's pid and start time, the generation, the
 * session, liveness or history. One loop then runs all rows and compares labels. Nothing is
 * started and no process is examined, as liveness is plain input here.
 */
#include "service/hub/start_class.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrune::hub {
namespace {

using owner::ProcessLiveness;

// With kStart this is the identity every request carries. A record counts as the same owner only
// when both values match, so rows change one at a time, such as pid 101 with start time 5000, and
// expect Busy.
constexpr std::uint32_t kPid = 100;
constexpr std::uint64_t kStart = 5000;

// The owner is fixed, so a row that needs a different owner changes the record in the slot, not
// the request.
OwnerStartParams request(std::uint64_t generation, std::string session = "session-A") {
  OwnerStartParams p;
  p.path = "C:\\core.exe";
  p.sessionId = std::move(session);
  p.owner = {kPid, kStart};
  p.ownerGeneration = generation;
  return p;
}

// The default session equals the one in request(), so the two agree unless a row overrides one of
// them. The core identity is the same in every record, so no row's result can hinge on a
// difference there.
owner::SlotOwner ownerRecord(std::uint32_t pid, std::uint64_t startTime, std::uint64_t generation,
                             std::string session = "session-A") {
  return owner::SlotOwner{std::move(session),
                          owner::CoreIdentity{500, 9000, "\\\\?\\C:\\core.exe"},
                          {pid, startTime},
                          generation};
}

// Rows without an owner pass nullopt for liveness too, since there is no process to report on.
// History holds the highest generation seen, then the highest retired: with {5, 0} generation 4 is
// stale and 5 passes, while with {5, 5} it takes 6 to pass.
owner::SlotSnapshot snapshot(std::optional<owner::SlotOwner> owner, bool childAlive,
                             std::optional<ProcessLiveness> liveness,
                             owner::GenerationEntry history = {}) {
  return owner::SlotSnapshot{std::move(owner), childAlive, liveness, history};
}

// Rows fill this by position, so the order of the fields must match the table.
struct ClassifyCase {
  std::string name;
  owner::SlotSnapshot snapshot;
  OwnerStartParams request;
  StartClass expected;
};

// Some rows fit two rules and pin which one wins. Request 1 against the same owner at generation 9
// would be stale by the generation rule, yet a Gone owner gives TakeOver because that is tested
// first.
TEST(ClassifyStartTest, EveryRuleInItsOrder) {
  const std::vector<ClassifyCase> cases = {
      // Rule 1 comes before everything, even an empty slot or an idempotent repeat.
      {"generation 0 on an empty slot", snapshot(std::nullopt, false, std::nullopt), request(0),
       StartClass::StaleRejected},
      {"below maxSeen on an empty slot", snapshot(std::nullopt, false, std::nullopt, {5, 0}),
       request(4), StartClass::StaleRejected},
      {"equal to maxSeen passes rule 1", snapshot(std::nullopt, false, std::nullopt, {5, 0}),
       request(5), StartClass::Spawn},
      {"equal to maxRetired", snapshot(std::nullopt, false, std::nullopt, {5, 5}), request(5),
       StartClass::StaleRejected},
      {"above maxRetired", snapshot(std::nullopt, false, std::nullopt, {5, 5}), request(6),
       StartClass::Spawn},
      {"retired generation of the running owner is not idempotent",
       snapshot(ownerRecord(kPid, kStart, 3), true, ProcessLiveness::Alive, {3, 3}), request(3),
       StartClass::StaleRejected},
      // Rule 2.
      {"empty slot", snapshot(std::nullopt, false, std::nullopt), request(1), StartClass::Spawn},
      {"ownerless live child", snapshot(std::nullopt, true, std::nullopt), request(1),
       StartClass::ReplaceV1},
      {"owned child that ended", snapshot(ownerRecord(7, 1, 9), false, ProcessLiveness::Alive),
       request(1), StartClass::Spawn},
      {"own ended core, same generation",
       snapshot(ownerRecord(kPid, kStart, 2), false, ProcessLiveness::Alive, {2, 0}), request(2),
       StartClass::Spawn},
      {"owner gone, child alive", snapshot(ownerRecord(7, 1, 9), true, ProcessLiveness::Gone),
       request(1), StartClass::TakeOver},
      {"same owner reads gone (rule 2 before rule 4)",
       snapshot(ownerRecord(kPid, kStart, 9), true, ProcessLiveness::Gone), request(1),
       StartClass::TakeOver},
      // Rule 3.
      {"another live owner", snapshot(ownerRecord(7, 1, 1), true, ProcessLiveness::Alive),
       request(5), StartClass::Busy},
      {"another owner that cannot be examined",
       snapshot(ownerRecord(7, 1, 1), true, ProcessLiveness::Indeterminate), request(5),
       StartClass::Busy},
      {"same pid, other start time",
       snapshot(ownerRecord(kPid, 1, 1), true, ProcessLiveness::Alive), request(5),
       StartClass::Busy},
      {"same start time, other pid",
       snapshot(ownerRecord(kPid + 1, kStart, 1), true, ProcessLiveness::Alive), request(5),
       StartClass::Busy},
      // Rules 4 to 6.
      {"lower generation than the owner's",
       snapshot(ownerRecord(kPid, kStart, 4), true, ProcessLiveness::Alive), request(3),
       StartClass::StaleRejected},
      {"higher generation", snapshot(ownerRecord(kPid, kStart, 4), true, ProcessLiveness::Alive),
       request(5), StartClass::TakeOver},
      {"higher generation while indeterminate",
       snapshot(ownerRecord(kPid, kStart, 4), true, ProcessLiveness::Indeterminate), request(5),
       StartClass::TakeOver},
      {"same generation and session",
       snapshot(ownerRecord(kPid, kStart, 4), true, ProcessLiveness::Alive, {4, 0}), request(4),
       StartClass::IdempotentCurrent},
      {"same generation, other session",
       snapshot(ownerRecord(kPid, kStart, 4), true, ProcessLiveness::Alive, {4, 0}),
       request(4, "session-B"), StartClass::StructuralReject},
      {"session compared byte for byte",
       snapshot(ownerRecord(kPid, kStart, 4, "Session-A"), true, ProcessLiveness::Alive),
       request(4, "session-A"), StartClass::StructuralReject},
  };
  for (const auto& c : cases) {
    // Comparing labels makes a failure print readable words, and EXPECT_EQ lets the remaining rows
    // run after a mismatch.
    EXPECT_EQ(startClassLabel(classifyStart(c.snapshot, c.request)), startClassLabel(c.expected))
        << c.name;
  }
}

}  // namespace
}  // namespace tavrune::hub
