#include "service/hub/owner_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_processes.h"
#include "fakes/fake_threads.h"
#include "service/owner/json_values.h"
#include "unit/service/hub/hub_test_support.h"
#include "unit/service/owner/owner_test_support.h"

namespace tavrune::hub {
namespace {

using namespace std::chrono_literals;
using owner::testsupport::childOf;
using owner::testsupport::kAdmittedContents;
using owner::testsupport::OwnerWorld;
using testing::FakeProcessSpec;
using testing::FakeThreads;
using testing::OnTerminate;
using testing::ProcessCallKind;

// The expected texts below spell this value out as 4444, so the two have to change together.
constexpr std::uint64_t kEpoch = 4444;
// decisionLineOf() has this id and the start time below written into its text as 100 and 5000.
constexpr std::uint32_t kRequester = 100;
constexpr std::uint64_t kRequesterStart = 5000;
constexpr std::uint32_t kOtherOwner = 200;
constexpr std::uint64_t kOtherOwnerStart = 6000;
// Requests name the executable by this path; the fake resolves it to kCanonical, which is what a
// started core is reported under. Inside JSON each backslash is doubled, hence the longer spelling
// in startedBody().
const std::string kPath = "C:\\Tavrune\\core.exe";
const std::string kCanonical = "\\\\?\\C:\\Tavrune\\core.exe";
const std::string kSession = "sessionA-0123";
// Differs from kSession within the first eight characters, so the two can be told apart in log
// lines, which carry just that prefix.
const std::string kOtherSession = "sessionB-0123";

// Expected where the decision tried to end no process at all.
constexpr std::string_view kNoTerminations =
    R"({"identityUnavailable":null,"stop":null,"takeover":null})";
constexpr std::string_view kEmptySlot = R"({"state":"empty"})";
// In this text and the next the kill call was accepted; they differ in whether the exit was then
// seen within the 1500 budget.
constexpr std::string_view kConfirmed1500 =
    R"({"effectiveBudget":1500,"killCall":{"kind":"accepted"},"terminal":{"kind":"confirmedExit"}})";
constexpr std::string_view kTimedOut1500 =
    R"({"effectiveBudget":1500,"killCall":{"kind":"accepted"},"terminal":{"kind":"waitTimeout"}})";

// The decision line a request of kRequester with `generation` and kSession gives.
std::string decisionLineOf(std::string_view decision, std::string_view reasonJson,
                           std::string_view slotJson, std::string_view status,
                           std::uint64_t generation = 1,
                           std::string_view terminations = kNoTerminations,
                           std::string_view requestPrefix = "sessionA") {
  // The members stand in alphabetical order because nlohmann::json sorts object keys and the
  // comparison is on text. The reason, slot and terminations arguments are pasted in as raw JSON,
  // so a textual reason must bring its own quotes: R"("hashMismatch")", but plain null.
  return std::string(R"([ipc-out] [w4b-owner] {"decision":")") + std::string(decision) +
         R"(","helperBootEpoch":4444,"reason":)" + std::string(reasonJson) +
         R"(,"request":{"generation":)" + std::to_string(generation) +
         R"(,"ownerPid":100,"ownerStartTime":5000,"sessionPrefix":")" + std::string(requestPrefix) +
         R"("},"route":"owner-start","slot":)" + std::string(slotJson) + R"(,"status":")" +
         std::string(status) + R"(","terminations":)" + std::string(terminations) + "}";
}

// Both arguments are raw JSON: one of the 1500 texts above, or "null" for a termination that did
// not take place. The stop member stays null in the decisions tested here.
std::string terminationsOf(std::string_view takeover, std::string_view identityUnavailable) {
  return R"({"identityUnavailable":)" + std::string(identityUnavailable) +
         R"(,"stop":null,"takeover":)" + std::string(takeover) + "}";
}

// The path argument is a finished JSON string, quotes and doubled backslashes included. The
// session is fixed to kSession, so this fits answers to requests made with that session.
std::string startedBody(
    std::uint32_t pid, std::uint64_t startTime, bool idempotent,
    const std::string& canonicalPathJson = R"("\\\\?\\C:\\Tavrune\\core.exe")") {
  return R"({"core":{"canonicalPath":)" + canonicalPathJson + R"(,"pid":)" + std::to_string(pid) +
         R"(,"startTime":)" + std::to_string(startTime) +
         R"(},"helperBootEpoch":4444,"idempotent":)" + (idempotent ? "true" : "false") +
         R"(,"sessionId":"sessionA-0123","status":"started"})";
}

// A process `pid` started at `startTime`.
FakeProcessSpec processSpec(std::uint32_t pid, std::uint64_t startTime) {
  FakeProcessSpec spec;
  spec.pid = pid;
  spec.startTime = startTime;
  return spec;
}

// What every decision here starts from: the admitted core at kPath (kCanonical once resolved) and
// the live requester, `requester` where a case needs more of it than its identity.
// A decision's answer and the lines it wrote (those that reached the world's log meanwhile).
struct Decided {
  nlohmann::json body;
  // Holds what was appended during this one decision, without lines of earlier ones in the same
  // world.
  std::vector<std::string> logLines;
};

// Counts the log lines, runs the decision and keeps what lies beyond that count: with 1 line
// before and 3 after, the last 2 are returned. This relies on the log just growing, and on no
// other thread writing to it meanwhile; otherwise foreign lines would be counted in.
Decided recorded(OwnerWorld& world, const std::function<nlohmann::json()>& decide) {
  const std::size_t before = world.log.lines().size();
  nlohmann::json body = decide();
  // Kept in a local because both iterators below must come from the same vector.
  const std::vector<std::string> lines = world.log.lines();
  return {std::move(body), std::vector<std::string>(
                               lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end())};
}

// Needs calling before the first decision in a world: without the executable the digest has
// nothing to read, and without the requester the request is refused as requesterNotAlive.
void prepareWorld(OwnerWorld& world,
                  const FakeProcessSpec& requester = processSpec(kRequester, kRequesterStart)) {
  // Contents are given twice because they are two things to the fakes: what a read by path name
  // finds, set here, and what the held executable contains, set on the next line. The first test
  // makes them differ.
  world.files.setContents(kPath, kAdmittedContents);
  world.processes.addExecutable(kPath, kAdmittedContents);
  world.processes.setFinalPath(kPath, kCanonical);
  world.processes.add(requester);
}

// Most tests call decide() on the shared world_ and slot_. Those that loop over cases without a
// fresh world depend on each case leaving, or setting up again, the state that the next one starts
// from.
class OwnerStartTest : public ::testing::Test {
 protected:
  OwnerStartTest() { prepareWorld(world_); }

  void addProcess(std::uint32_t pid, std::uint64_t startTime) {
    world_.processes.add(processSpec(pid, startTime));
  }

  // Gives a request that succeeds in the prepared world with an empty slot, so a test changes just
  // the field it is about. The generation defaults to 1 because 0 is refused.
  static OwnerStartParams params(std::uint64_t generation = 1,
                                 const std::string& session = kSession) {
    OwnerStartParams p;
    p.path = kPath;
    // The spaces let a test see that the argument text reaches the spawn in one piece.
    p.arg = "--config two words";
    p.sessionId = session;
    p.owner = {kRequester, kRequesterStart};
    p.ownerGeneration = generation;
    // Equals the epoch that decide() passes as the helper's own; a different value ends the
    // decision as epochMismatch.
    p.expectedHelperBootEpoch = kEpoch;
    return p;
  }

  // The next spawn gives a core with `pid`, started at 9000 + pid.
  void nextCore(std::uint32_t pid, FakeProcessSpec spec = {}) {
    // The id and the start time replace whatever `spec` held, while its other settings, such as
    // how it reacts to termination, are kept. Core 500 thus starts at 9500, which is what the
    // expected bodies contain.
    spec.pid = pid;
    spec.startTime = 9000 + pid;
    world_.processes.queueSpawn(spec);
  }

  // A running child `corePid` in the slot; owned by (ownerPid, ownerStart, generation) when given.
  void installChild(std::uint32_t corePid, FakeProcessSpec spec = {}) {
    // Follows the same rule as nextCore(): child 400 has start time 9400, and installOwned() must
    // use the same sum for its identity to match the process.
    spec.pid = corePid;
    spec.startTime = 9000 + corePid;
    slot_.lock().installChild(childOf(world_.processes, spec));
  }
  void installOwned(std::uint32_t corePid, std::uint32_t ownerPid, std::uint64_t ownerStart,
                    std::uint64_t generation, const std::string& session = kSession,
                    FakeProcessSpec spec = {}) {
    // installChild() takes the slot's lock and gives it back before returning, so the hold below
    // begins after it and covers the generation mark and the owner together.
    installChild(corePid, spec);
    auto hold = slot_.lock();
    // Marks the generation as seen, as a request that started this core would have done.
    // Generation 1 then reads as {1, 0} in the history: highest seen 1, none retired.
    hold.recordGeneration({ownerPid, ownerStart}, generation, owner::GenerationMark::Seen);
    hold.setOwner(owner::SlotOwner{session,
                                   owner::CoreIdentity{corePid, 9000 + corePid, kCanonical},
                                   {ownerPid, ownerStart},
                                   generation});
  }

  // Uses a peer check that agrees, so the decision goes on to the later steps. Tests of a refusing
  // peer check call decideOwnerStart directly.
  Decided decide(const OwnerStartParams& p) {
    return recorded(world_, [&] {
      return decideOwnerStart(p, slot_, world_.services, kEpoch, test::kFromRequester);
    });
  }

  static std::string body(const Decided& answer) { return owner::compactJson(answer.body); }

  // What the answer says it wrote is what reached the log writer.
  void expectLines(const Decided& answer, const std::vector<std::string>& expected) {
    // Compares the expected lines with this answer's part of the log and then with the whole log.
    // It therefore fits a decision before which the world's log was still empty; loops that write
    // a line per case compare logLines and the growth of the log instead.
    EXPECT_EQ(answer.logLines, expected);
    EXPECT_EQ(world_.log.lines(), expected);
  }

  // Each of these readers locks the slot for a single look, so two calls in a row are two separate
  // looks.
  std::optional<std::uint32_t> childPid() { return slot_.lock().childPid(); }
  std::optional<owner::SlotOwner> slotOwner() { return slot_.lock().owner(); }
  owner::GenerationEntry history(std::uint32_t pid, std::uint64_t startTime) {
    return slot_.lock().history().entryFor({pid, startTime});
  }
  // Tells an owner without any entry from one with marks, which shows whether a refused request
  // was recorded at all.
  bool hasHistory(std::uint32_t pid, std::uint64_t startTime) {
    return slot_.lock().history().contains({pid, startTime});
  }

  // Runs the bodies inline; a test may hold back the digest threads (defer("w4b-hash")), so that
  // a digest is never ready within its budget until runDeferred.
  FakeThreads threads_{FakeThreads::Mode::Inline};
  // Members are built in the order of declaration: the world is given threads_, and the slot below
  // is given the world's services. Reordering them would hand out a member that is not built yet.
  OwnerWorld world_{threads_};
  owner::CoreSlot slot_{world_.services};
};

// Sets the contents found by path name and those of the held file against each other in both
// directions. The outcome follows the held file each time.
TEST_F(OwnerStartTest, TheDigestIsOfTheHeldFileNotOfWhatThePathNamesMeanwhile) {
  // Read by its path, the file would not be admitted; held, it is.
  world_.files.setContents(kPath, "xyz");
  nextCore(500);
  EXPECT_EQ(body(decide(params())), startedBody(500, 9500, false));

  // And the other way round: an admitted file at the path does not admit the held one.
  world_.files.setContents("C:\\other.exe", kAdmittedContents);
  // The path now gives admitted contents while the held file has "xyz", so the reported digest is
  // that of "xyz". The status is failedSlotOccupied because core 500 from the first half is still
  // in the slot.
  world_.processes.addExecutable("C:\\other.exe", "xyz");
  auto request = params(2);
  request.path = "C:\\other.exe";
  EXPECT_EQ(
      body(decide(request)),
      R"({"actualSha256":"3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282","helperBootEpoch":4444,"reason":"hashMismatch","status":"failedSlotOccupied"})");
}

// Not being readable by ordinary users keeps back the digest of a program that is not admitted, as
// a refusal case further down shows. It is no ground for refusing the admitted one.
TEST_F(OwnerStartTest, TheAdmittedCoreStartsAlsoWhenOrdinaryUsersMayNotReadIt) {
  world_.processes.makePrivate(kPath);
  nextCore(500);
  EXPECT_EQ(body(decide(params())), startedBody(500, 9500, false));
  EXPECT_EQ(childPid(), 500U);
}

// The admitted core where others can change it, or put a library beside it, is refused before
// anything of it is read, and its digest is not told.
TEST_F(OwnerStartTest, TheAdmittedCoreWhereOthersCanChangeItIsRefusedUnread) {
  // Marks the executable as changeable by others by way of its directory; the contents are still
  // the admitted ones, so the refusal cannot come from a mismatch.
  world_.processes.makeUntrusted(kPath, "C:\\Tavrune");
  const auto answer = decide(params());
  EXPECT_EQ(
      body(answer),
      R"({"actualSha256":"","helperBootEpoch":4444,"reason":"coreLocationUntrusted","status":"failedSlotEmpty"})");
  expectLines(answer, {decisionLineOf("PreSlotRefusal", R"("coreLocationUntrusted")", kEmptySlot,
                                      "failedSlotEmpty")});
  // With no byte read, the empty actualSha256 in the answer means that no digest was made, not
  // that reading failed.
  EXPECT_EQ(world_.processes.executableBytesRead(), 0U);
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Spawn), 0U);
  EXPECT_EQ(childPid(), std::nullopt);
}

// Follows one successful start through its answer, log, process calls, slot and history. The later
// tests compare against this plain course.
TEST_F(OwnerStartTest, StartsOnAnEmptySlotFromTheHeldExecutableWithTheCanonicalPath) {
  nextCore(500);
  const auto answer = decide(params());
  EXPECT_EQ(body(answer), startedBody(500, 9500, false));
  // A successful start writes no decision line; the lines belong to refusals and failures.
  expectLines(answer, {});

  const auto spawns = world_.processes.calls(ProcessCallKind::Spawn);
  ASSERT_EQ(spawns.size(), 1U);
  EXPECT_EQ(spawns[0].path, kPath);
  EXPECT_EQ(spawns[0].arg, "--config two words");
  // The executable is held before its digest is computed and the process is made from it; the
  // canonical path is the held file's own, and the path text is never resolved a second time.
  std::vector<ProcessCallKind> order;
  for (const auto& call : world_.processes.calls()) {
    // FinalPath passes the filter although none is expected: if the path were resolved by a call
    // of its own, it would show up in `order` and fail the comparison.
    if (call.kind == ProcessCallKind::HoldExecutable || call.kind == ProcessCallKind::FinalPath ||
        call.kind == ProcessCallKind::Spawn) {
      order.push_back(call.kind);
    }
  }
  EXPECT_EQ(order, (std::vector{ProcessCallKind::HoldExecutable, ProcessCallKind::Spawn}));
  EXPECT_EQ(threads_.launched("w4b-hash"), 1U);

  EXPECT_EQ(childPid(), 500U);
  EXPECT_EQ(
      slotOwner(),
      (owner::SlotOwner{
          kSession, owner::CoreIdentity{500, 9500, kCanonical}, {kRequester, kRequesterStart}, 1}));
  // The first number is the highest generation seen from this owner, the second the highest one
  // retired. Starting a core marks its generation as seen and leaves it unretired.
  EXPECT_EQ(history(kRequester, kRequesterStart), (owner::GenerationEntry{1, 0}));
}

TEST_F(OwnerStartTest, CanonicalPathIsThePathUnchangedWhenTheFinalPathIsUnusable) {
  // In the first case the query itself fails. In the second it succeeds, but the name holds the
  // byte 0xFF, which cannot occur in UTF-8 and so could not be put into a JSON answer.
  const std::vector<std::pair<std::string, Result<std::string>>> cases = {
      {"query fails", testing::fileNotFoundError()},
      {"not valid text", std::string("\\\\?\\C:\\\xff.exe")},
  };
  // The id also yields the generation: 500 gives 1 and 501 gives 2. Without the step up, the
  // second request would be taken as a repeat of the first and answered from the running core.
  std::uint32_t pid = 500;
  for (const auto& [name, finalPath] : cases) {
    world_.processes.setFinalPath(kPath, finalPath);
    nextCore(pid);
    // Each case is a newer generation of the same owner and takes over the previous core.
    const auto answer = decide(params(pid - 499));
    // The last argument replaces the default canonical path: here the answer must carry the path
    // just as the request gave it.
    EXPECT_EQ(body(answer), startedBody(pid, 9000 + pid, false, R"("C:\\Tavrune\\core.exe")"))
        << name;
    ++pid;
  }
}

// The same owner, generation and session with a live core is answered from the slot: same core,
// `idempotent` true. No second core is queued, and the counts of 1 spawn and 0 terminations cover
// both requests.
TEST_F(OwnerStartTest, RepeatingTheStartingRequestIsIdempotentAndWritesNothing) {
  nextCore(500);
  ASSERT_EQ(body(decide(params())), startedBody(500, 9500, false));
  const auto again = decide(params());
  EXPECT_EQ(body(again), startedBody(500, 9500, true));
  expectLines(again, {});
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Spawn), 1U);
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Terminate), 0U);
}

TEST_F(OwnerStartTest, AnOwnCoreThatEndedIsRestartedAndItsGenerationRetired) {
  nextCore(500);
  ASSERT_EQ(body(decide(params())), startedBody(500, 9500, false));
  // Ends the process behind the slot's back, so the slot still holds its child and owner record
  // when the same request comes again.
  world_.processes.end(500);
  nextCore(501);
  const auto restart = decide(params());
  EXPECT_EQ(body(restart), startedBody(501, 9501, false));
  expectLines(restart, {});
  // Highest seen stays 1, and 1 is now retired as well, although core 501 runs under that very
  // generation.
  EXPECT_EQ(history(kRequester, kRequesterStart), (owner::GenerationEntry{1, 1}));

  // The displaced record retired generation 1, so the same request is now out of date.
  const auto third = decide(params());
  EXPECT_EQ(body(third), R"({"helperBootEpoch":4444,"reason":null,"status":"staleRejected"})");
  // The slot stays owned by core 501 while the request is turned away: being refused as stale does
  // not take the running core from its owner.
  const std::string owned501 =
      R"({"corePid":501,"coreStartTime":9501,"generation":1,"ownerPid":100,"ownerStartTime":5000,"sessionPrefix":"sessionA","state":"owned"})";
  expectLines(third, {decisionLineOf("StaleRejected", "null", owned501, "staleRejected")});
  // One spawn for the first start and one for the restart; the third request added none.
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Spawn), 2U);
}

// The slot is owned at generation 3. The same generation from another session is a structural
// reject with a reason, while the lower generation 2 is merely stale, with a null reason.
TEST_F(OwnerStartTest, OutOfDateRequestsOfTheOwnerAreRefused) {
  struct Case {
    std::string name;
    OwnerStartParams request;
    std::string body;
    std::string decision;
    std::string reasonJson;
    // The session prefix of the request, which differs from that of the slot's owner in the first
    // case: the line then shows sessionB as asking and sessionA as owning.
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"same generation, other session", params(3, kOtherSession),
       R"({"helperBootEpoch":4444,"reason":"sameGenerationDifferentSession","status":"staleRejected"})",
       "StructuralReject", R"("sameGenerationDifferentSession")", "sessionB"},
      {"lower generation", params(2),
       R"({"helperBootEpoch":4444,"reason":null,"status":"staleRejected"})", "StaleRejected",
       "null", "sessionA"},
  };
  const std::string owned400 =
      R"({"corePid":400,"coreStartTime":9400,"generation":3,"ownerPid":100,"ownerStartTime":5000,"sessionPrefix":"sessionA","state":"owned"})";
  for (const auto& c : cases) {
    // Set up again for each case, so that the second does not depend on what the first left
    // behind.
    installOwned(400, kRequester, kRequesterStart, 3);
    const auto before = world_.log.lines().size();
    const auto answer = decide(c.request);
    EXPECT_EQ(body(answer), c.body) << c.name;
    // Stops the test here if the line is missing, since the next check reads element 0.
    ASSERT_EQ(answer.logLines.size(), 1U) << c.name;
    EXPECT_EQ(answer.logLines[0],
              decisionLineOf(c.decision, c.reasonJson, owned400, "staleRejected",
                             c.request.ownerGeneration, kNoTerminations, c.prefix))
        << c.name;
    EXPECT_EQ(world_.log.lines().size(), before + 1) << c.name;
    EXPECT_EQ(childPid(), 400U) << c.name;
    EXPECT_EQ(slotOwner()->generation, 3U) << c.name;
  }
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Spawn), 0U);
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Terminate), 0U);
}

// There is no history that 0 could lie behind, yet it gets the same answer as an out-of-date
// generation. This keeps 0 free to mean "none" in the history's pairs.
TEST_F(OwnerStartTest, GenerationZeroIsRefusedEvenOnAnEmptySlot) {
  const auto answer = decide(params(0));
  EXPECT_EQ(body(answer), R"({"helperBootEpoch":4444,"reason":null,"status":"staleRejected"})");
  expectLines(answer, {decisionLineOf("StaleRejected", "null", kEmptySlot, "staleRejected", 0)});
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Spawn), 0U);
}

TEST_F(OwnerStartTest, ARetiredGenerationIsRefusedAndTheNextOneProceeds) {
  // Generation 3 is retired without any core in the slot, so the history alone decides: 3 is not
  // above the retired 3 and is refused, while 4 is and starts a core.
  slot_.lock().recordGeneration({kRequester, kRequesterStart}, 3, owner::GenerationMark::Retired);
  EXPECT_EQ(body(decide(params(3))),
            R"({"helperBootEpoch":4444,"reason":null,"status":"staleRejected"})");
  nextCore(500);
  EXPECT_EQ(body(decide(params(4))), startedBody(500, 9500, false));
}

// The same owner asks with 2 while its core runs under 1. The old core has to end before the new
// one takes the slot.
TEST_F(OwnerStartTest, AHigherGenerationTakesOverTheOwnCoreAndRetiresTheOldOne) {
  installOwned(400, kRequester, kRequesterStart, 1);
  nextCore(500);
  const auto answer = decide(params(2));
  EXPECT_EQ(body(answer), startedBody(500, 9500, false));
  expectLines(answer, {});
  const auto terminated = world_.processes.calls(ProcessCallKind::Terminate);
  ASSERT_EQ(terminated.size(), 1U);
  EXPECT_EQ(terminated[0].pid, 400U);
  EXPECT_TRUE(world_.processes.hasEnded(400));
  EXPECT_EQ(childPid(), 500U);
  EXPECT_EQ(slotOwner()->generation, 2U);
  // Generation 2 is now the highest seen, and the displaced generation 1 is retired, so a late
  // repeat of it would be refused.
  EXPECT_EQ(history(kRequester, kRequesterStart), (owner::GenerationEntry{2, 1}));
}

// A live core protects its slot from others just while it has an owner that may still be there. A
// core with no owner record, or whose owner process is gone, is ended and replaced.
TEST_F(OwnerStartTest, ACoreWithoutOwnerOrWithAGoneOwnerIsReplaced) {
  struct Case {
    std::string name;
    std::function<void()> setUp;
  };
  const std::vector<Case> cases = {
      {"v1 core", [this] { installChild(400); }},
      // The owner process was never added: it is gone.
      {"owner gone", [this] { installOwned(400, kOtherOwner, kOtherOwnerStart, 7); }},
  };
  std::uint32_t pid = 500;
  for (const auto& c : cases) {
    // Drops the owner that the previous round left, so a case that installs a bare child really
    // has no owner.
    slot_.lock().clearOwner();
    c.setUp();
    nextCore(pid);
    // Ids 500 and 501 give generations 1 and 2: the requester stays the same throughout, so the
    // second round needs a newer one.
    const auto answer = decide(params(pid - 499));
    EXPECT_EQ(body(answer), startedBody(pid, 9000 + pid, false)) << c.name;
    EXPECT_TRUE(world_.processes.hasEnded(400)) << c.name;
    EXPECT_EQ(childPid(), pid) << c.name;
    EXPECT_EQ(slotOwner()->process.pid, kRequester) << c.name;
    ++pid;
  }
  // The owner that is gone had 7 as its highest generation; replacing its core retired that
  // generation, hence 7 in both places.
  EXPECT_EQ(history(kOtherOwner, kOtherOwnerStart), (owner::GenerationEntry{7, 7}));
  EXPECT_EQ(world_.log.lines(), std::vector<std::string>{});
}

TEST_F(OwnerStartTest, AnotherOwnerThatIsPresentOrCannotBeExaminedIsBusy) {
  struct Case {
    std::string name;
    FakeProcessSpec owner;
  };
  const FakeProcessSpec alive = processSpec(kOtherOwner, kOtherOwnerStart);
  FakeProcessSpec indeterminate = alive;
  // Opening the owner's process is denied, so nothing shows whether it lives. Such an owner counts
  // as present; otherwise a core still in use could be ended.
  indeterminate.openError = testing::accessDeniedError();
  const std::string owned400 =
      R"({"corePid":400,"coreStartTime":9400,"generation":1,"ownerPid":200,"ownerStartTime":6000,"sessionPrefix":"sessionB","state":"owned"})";
  for (const auto& c : std::vector<Case>{{"alive", alive}, {"indeterminate", indeterminate}}) {
    world_.processes.add(c.owner);
    installOwned(400, kOtherOwner, kOtherOwnerStart, 1, kOtherSession);
    // Higher than the slot's generation 1, but that belongs to another owner: generations are
    // ranked within one owner, so 5 does not win the slot.
    auto request = params(5);
    // A stale core is never examined while the slot is busy.
    request.staleCore = owner::CoreIdentity{700, 7700, kCanonical};
    const auto before = world_.log.lines().size();
    const auto answer = decide(request);
    EXPECT_EQ(body(answer), R"({"helperBootEpoch":4444,"status":"busy"})") << c.name;
    ASSERT_EQ(answer.logLines.size(), 1U);
    EXPECT_EQ(answer.logLines[0], decisionLineOf("Busy", "null", owned400, "busy", 5)) << c.name;
    EXPECT_EQ(world_.log.lines().size(), before + 1);
    // A busy answer still records the generation as seen, unlike the refusals made before the slot
    // is looked at.
    EXPECT_EQ(history(kRequester, kRequesterStart).maxSeen, 5U) << c.name;
  }
  for (const auto& call : world_.processes.calls(ProcessCallKind::Open))
    EXPECT_NE(call.pid, 700U);
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Spawn), 0U);
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Terminate), 0U);
}

// A request meant for another run of the helper is answered from the epoch alone. The line says
// notExamined although child 400 is in the slot.
TEST_F(OwnerStartTest, AnotherRunsEpochIsRefusedWithoutLookingAtAnything) {
  installChild(400);
  auto request = params();
  request.expectedHelperBootEpoch = kEpoch + 4;
  // Counted after the child was installed, so that calls made by the setup do not hide one made by
  // the decision.
  const auto callsBefore = world_.processes.calls().size();
  const auto answer = decide(request);
  EXPECT_EQ(body(answer), R"({"helperBootEpoch":4444,"status":"epochMismatch"})");
  expectLines(answer, {decisionLineOf("EpochMismatch", "null", R"({"state":"notExamined"})",
                                      "epochMismatch")});
  EXPECT_EQ(world_.processes.calls().size(), callsBefore);
  // No mark is left either, so a request carrying another run's epoch cannot make later requests
  // of this run look out of date.
  EXPECT_FALSE(hasHistory(kRequester, kRequesterStart));
}

// Each case changes one thing in an otherwise good request, and the refusal comes before the
// generation is recorded. All cases share one world and slot, which works because none of them
// leaves anything but its log line.
TEST_F(OwnerStartTest, PreSlotRefusalsAnswerFromTheSlotAndChangeNothing) {
  const std::string mismatch = "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";
  world_.processes.addExecutable("C:\\other.exe", "xyz");
  world_.files.setContents("C:\\other.exe", "xyz");
  // Holdable, but the digest cannot read it through a reader of its own.
  world_.processes.addExecutable("C:\\unread.exe", "abc", testing::otherProcessError());
  // The failure is the last argument here, not the third as above: the held file cannot be opened
  // a second time, whereas before it opened but could not be read. Both end as hashIoError.
  world_.processes.addExecutable("C:\\unopened.exe", "abc", std::nullopt,
                                 testing::otherProcessError());
  // Another program that ordinary users may not read: its digest is not told.
  world_.processes.addExecutable("C:\\private.exe", "xyz");
  world_.processes.makePrivate("C:\\private.exe");

  struct Case {
    std::string name;
    std::function<void(OwnerStartParams&)> change;
    std::string body;
    std::string decisionLine;
  };
  // The first two cases spell out the whole line because they change the requester's id or start
  // time, which decisionLineOf() has fixed at 100 and 5000.
  const std::vector<Case> cases = {
      {"requester gone", [](OwnerStartParams& p) { p.owner.pid = 101; },
       R"({"helperBootEpoch":4444,"reason":"requesterNotAlive","status":"failedSlotEmpty"})",
       R"([ipc-out] [w4b-owner] {"decision":"PreSlotRefusal","helperBootEpoch":4444,"reason":"requesterNotAlive","request":{"generation":1,"ownerPid":101,"ownerStartTime":5000,"sessionPrefix":"sessionA"},"route":"owner-start","slot":{"state":"empty"},"status":"failedSlotEmpty","terminations":{"identityUnavailable":null,"stop":null,"takeover":null}})"},
      {"requester reused id", [](OwnerStartParams& p) { p.owner.startTime = 5001; },
       R"({"helperBootEpoch":4444,"reason":"requesterNotAlive","status":"failedSlotEmpty"})",
       R"([ipc-out] [w4b-owner] {"decision":"PreSlotRefusal","helperBootEpoch":4444,"reason":"requesterNotAlive","request":{"generation":1,"ownerPid":100,"ownerStartTime":5001,"sessionPrefix":"sessionA"},"route":"owner-start","slot":{"state":"empty"},"status":"failedSlotEmpty","terminations":{"identityUnavailable":null,"stop":null,"takeover":null}})"},
      {"other executable", [](OwnerStartParams& p) { p.path = "C:\\other.exe"; },
       R"({"actualSha256":")" + mismatch +
           R"(","helperBootEpoch":4444,"reason":"hashMismatch","status":"failedSlotEmpty"})",
       decisionLineOf("PreSlotRefusal", R"("hashMismatch")", kEmptySlot, "failedSlotEmpty")},
      {"executable cannot be held", [](OwnerStartParams& p) { p.path = "C:\\missing.exe"; },
       R"({"actualSha256":"","helperBootEpoch":4444,"reason":"hashIoError","status":"failedSlotEmpty"})",
       decisionLineOf("PreSlotRefusal", R"("hashIoError")", kEmptySlot, "failedSlotEmpty")},
      {"digest cannot read", [](OwnerStartParams& p) { p.path = "C:\\unread.exe"; },
       R"({"actualSha256":"","helperBootEpoch":4444,"reason":"hashIoError","status":"failedSlotEmpty"})",
       decisionLineOf("PreSlotRefusal", R"("hashIoError")", kEmptySlot, "failedSlotEmpty")},
      {"held file cannot be reopened", [](OwnerStartParams& p) { p.path = "C:\\unopened.exe"; },
       R"({"actualSha256":"","helperBootEpoch":4444,"reason":"hashIoError","status":"failedSlotEmpty"})",
       decisionLineOf("PreSlotRefusal", R"("hashIoError")", kEmptySlot, "failedSlotEmpty")},
      {"other executable that ordinary users may not read",
       [](OwnerStartParams& p) { p.path = "C:\\private.exe"; },
       R"({"actualSha256":"","helperBootEpoch":4444,"reason":"hashIoError","status":"failedSlotEmpty"})",
       decisionLineOf("PreSlotRefusal", R"("hashIoError")", kEmptySlot, "failedSlotEmpty")},
      {"stale core given",
       [](OwnerStartParams& p) {
         // The same refusal as "other executable", with a stale core named as well. That turns the
         // status into failedSlotOccupied although the slot reads empty, and adds a disposition
         // saying that the stale core was not looked at.
         p.path = "C:\\other.exe";
         p.staleCore = owner::CoreIdentity{700, 7700, kCanonical};
       },
       R"({"actualSha256":")" + mismatch +
           R"(","helperBootEpoch":4444,"reason":"hashMismatch","staleCoreDisposition":"notExamined","status":"failedSlotOccupied"})",
       decisionLineOf("PreSlotRefusal", R"("hashMismatch")", kEmptySlot, "failedSlotOccupied")},
  };
  for (const auto& c : cases) {
    auto request = params();
    c.change(request);
    const auto before = world_.log.lines().size();
    const auto answer = decide(request);
    EXPECT_EQ(body(answer), c.body) << c.name;
    EXPECT_EQ(answer.logLines, std::vector{c.decisionLine}) << c.name;
    EXPECT_EQ(world_.log.lines().size(), before + 1) << c.name;
    // An empty history means that the refused request can be repeated with the same generation
    // once its cause is gone.
    EXPECT_EQ(slot_.lock().history().size(), 0U) << c.name;
  }
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Spawn), 0U);
  for (const auto& call : world_.processes.calls(ProcessCallKind::Open))
    EXPECT_NE(call.pid, 700U);
}

TEST_F(OwnerStartTest, APreSlotRefusalWithALiveChildIsOccupied) {
  installChild(400);
  auto request = params();
  // No process 101 exists in this world, so the requester counts as gone, while the child that
  // installChild() placed is alive and has no owner record.
  request.owner.pid = 101;
  const auto answer = decide(request);
  EXPECT_EQ(
      body(answer),
      R"({"helperBootEpoch":4444,"reason":"requesterNotAlive","status":"failedSlotOccupied"})");
  ASSERT_EQ(answer.logLines.size(), 1U);
  EXPECT_NE(
      answer.logLines[0].find(
          R"("route":"owner-start","slot":{"childPid":400,"state":"ownerlessChild"},"status":"failedSlotOccupied")"),
      std::string::npos);
  // The refusal reports the child but must not touch it: it stays in the slot and keeps running.
  EXPECT_EQ(childPid(), 400U);
  EXPECT_FALSE(world_.processes.hasEnded(400));
}

TEST_F(OwnerStartTest, ASlowDigestRefusesWithTheBudgetLineAndARetryJoinsIt) {
  // The digest thread is counted as launched but its body is held back, so the wait for it can end
  // just by using up the budget.
  threads_.defer("w4b-hash");
  const std::string refusal =
      R"({"actualSha256":"","helperBootEpoch":4444,"reason":"hashDeadlineExceeded","status":"failedSlotEmpty"})";
  const std::vector<std::string> lines = {
      "[ipc-out] [w4b] owner-start: core hash exceeded 1200ms budget -- answering from the real "
      "slot state without spawning",
      decisionLineOf("PreSlotRefusal", R"("hashDeadlineExceeded")", kEmptySlot, "failedSlotEmpty")};
  const auto first = decide(params());
  EXPECT_EQ(body(first), refusal);
  EXPECT_EQ(first.logLines, lines);
  // The fake clock moved by exactly the digest's budget, so no other step of the refusal waited.
  EXPECT_EQ(world_.clock.elapsed(), 1200ms);

  const auto retry = decide(params());
  EXPECT_EQ(body(retry), refusal);
  EXPECT_EQ(retry.logLines, lines);
  // The retry waited on the computation that was still running instead of starting another.
  EXPECT_EQ(threads_.launched("w4b-hash"), 1U);
  // Two refusals for the slow digest left no mark, which is why generation 1 can still start a
  // core below.
  EXPECT_FALSE(hasHistory(kRequester, kRequesterStart));

  // Once that computation has finished, a new request computes afresh and goes on.
  threads_.runDeferred();
  // Needed before the next request: otherwise its new digest thread would be held back too and the
  // budget would run out again.
  threads_.stopDeferring("w4b-hash");
  nextCore(500);
  EXPECT_EQ(body(decide(params())), startedBody(500, 9500, false));
  EXPECT_EQ(threads_.launched("w4b-hash"), 2U);
}

// An admitted core that has not changed since its digest was computed starts from the remembered
// digest: without hashing it again and without a place among the computations, which others'
// files hold meanwhile. A changed core is hashed again (and then waits for a place).
TEST_F(OwnerStartTest, AnUnchangedAdmittedCoreStartsFromItsRememberedDigestWhileOthersHash) {
  nextCore(500);
  ASSERT_EQ(body(decide(params())), startedBody(500, 9500, false));
  threads_.defer("w4b-hash");  // computations of others' files that never end
  for (std::size_t i = 0; i < owner::kMaxDigestComputations; ++i) {
    const std::string path = "C:\\Other\\big" + std::to_string(i) + ".bin";
    world_.processes.addExecutable(path, "big");
    auto held = world_.processes.holdExecutable(path);
    ASSERT_TRUE(held);
    ASSERT_EQ(world_.digests.digestHeldWithin(*held.value(), 1ms),
              owner::DigestOutcome(owner::DigestTimedOut{}));
  }
  const std::size_t read = world_.processes.executableBytesRead();
  const auto launches = threads_.launched("w4b-hash");
  const auto before = world_.clock.elapsed();

  nextCore(501);
  EXPECT_EQ(body(decide(params(2))), startedBody(501, 9501, false));
  EXPECT_EQ(world_.processes.executableBytesRead(), read);
  EXPECT_EQ(threads_.launched("w4b-hash"), launches);

  world_.processes.rewriteExecutable(kPath, std::string(kAdmittedContents), {3, 1, 2});
  const auto changed = decide(params(3));
  EXPECT_EQ(
      body(changed),
      R"({"actualSha256":"","helperBootEpoch":4444,"reason":"hashDeadlineExceeded","status":"failedSlotOccupied"})");
}

// The kill call is accepted, but the process does not end. The old core then keeps the slot, since
// launching another would leave two running.
TEST_F(OwnerStartTest, ACoreThatDoesNotEndWithinTheTakeoverBudgetStays) {
  FakeProcessSpec stubborn;
  stubborn.onTerminate = OnTerminate::Ignored;
  installOwned(400, kRequester, kRequesterStart, 1, kSession, stubborn);
  // A core is ready to be spawned, so the spawn count of 0 below comes from the decision and not
  // from a lack of cores.
  nextCore(500);
  const auto answer = decide(params(2));
  EXPECT_EQ(
      body(answer),
      R"({"error":null,"helperBootEpoch":4444,"reason":"terminateNotConfirmed","status":"failedSlotOccupied"})");
  const std::string owned400 =
      R"({"corePid":400,"coreStartTime":9400,"generation":1,"ownerPid":100,"ownerStartTime":5000,"sessionPrefix":"sessionA","state":"owned"})";
  expectLines(answer,
              {decisionLineOf("TakeOver", R"("terminateNotConfirmed")", owned400,
                              "failedSlotOccupied", 2, terminationsOf(kTimedOut1500, "null"))});
  EXPECT_EQ(childPid(), 400U);
  EXPECT_EQ(slotOwner()->generation, 1U);
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Spawn), 0U);
  // Generation 2 counts as seen although its takeover failed. Generation 1 is not retired, because
  // its core still holds the slot.
  EXPECT_EQ(history(kRequester, kRequesterStart), (owner::GenerationEntry{2, 0}));
}

// The takeover of core 400 succeeds in both cases; then core 500 starts, but its start time cannot
// be read, so it has no full identity to record. It is terminated again, and whether that works
// decides between an empty slot and a child kept without an owner.
TEST_F(OwnerStartTest, ALaunchedCoreWithoutAStartTimeIsEndedOrKeptOwnerless) {
  struct Case {
    std::string name;
    OnTerminate onTerminate;
    std::string body;
    std::vector<std::string> lines;
    // The child expected in the slot afterwards: nullopt when the new core ended, 500 when it kept
    // running and must not be lost track of.
    std::optional<std::uint32_t> child;
  };
  const std::vector<Case> cases = {
      {"ended",
       OnTerminate::Ends,
       R"({"error":"spawnIdentityUnavailable","helperBootEpoch":4444,"reason":"spawnIdentityUnavailable","status":"failedSlotEmpty"})",
       {"spawnIdentityUnavailable",
        decisionLineOf("TakeOver", R"("spawnIdentityUnavailable")", kEmptySlot, "failedSlotEmpty",
                       1, terminationsOf(kConfirmed1500, kConfirmed1500))},
       std::nullopt},
      {"still running",
       OnTerminate::Ignored,
       R"({"error":"spawnIdentityUnavailable","helperBootEpoch":4444,"reason":"spawnIdentityUnavailable","status":"failedSlotOccupied"})",
       {decisionLineOf("TakeOver", R"("spawnIdentityUnavailable")",
                       R"({"childPid":500,"state":"ownerlessChild"})", "failedSlotOccupied", 1,
                       terminationsOf(kConfirmed1500, kTimedOut1500))},
       500U},
  };
  for (const auto& c : cases) {
    FakeThreads threads{FakeThreads::Mode::Inline};
    OwnerWorld world{threads};
    prepareWorld(world);
    owner::CoreSlot slot{world.services};
    {
      // The braces let go of the slot before decideOwnerStart needs it. No generation is recorded
      // here, so the {7, 7} checked at the end comes from displacing the owner record alone.
      auto hold = slot.lock();
      hold.installChild(childOf(world.processes, processSpec(400, 9400)));
      // Its owner process has gone.
      hold.setOwner(owner::SlotOwner{kOtherSession,
                                     owner::CoreIdentity{400, 9400, kCanonical},
                                     {kOtherOwner, kOtherOwnerStart},
                                     7});
    }
    FakeProcessSpec unnamed = processSpec(500, 9500);
    // The launch itself succeeds; it is the later reading of the start time that fails.
    unnamed.creationTimeError = testing::otherProcessError();
    unnamed.onTerminate = c.onTerminate;
    world.processes.queueSpawn(unnamed);

    const auto answer = recorded(world, [&] {
      return decideOwnerStart(params(), slot, world.services, kEpoch, test::kFromRequester);
    });
    EXPECT_EQ(body(answer), c.body) << c.name;
    EXPECT_EQ(answer.logLines, c.lines) << c.name;
    EXPECT_EQ(world.log.lines(), c.lines) << c.name;
    auto hold = slot.lock();
    EXPECT_EQ(hold.childPid(), c.child) << c.name;
    // An owner record names its core by id, start time and path, so without a start time none can
    // be written.
    EXPECT_FALSE(hold.owner().has_value()) << c.name;
    EXPECT_EQ(hold.history().entryFor({kOtherOwner, kOtherOwnerStart}),
              (owner::GenerationEntry{7, 7}))
        << c.name;
  }
}

// By the time the launch fails, the old core has already been ended, so there is nothing to go
// back to: the slot is left empty and the old owner's generation stays retired.
TEST_F(OwnerStartTest, AFailedLaunchAfterATakeoverLeavesTheSlotEmptyAndTheOwnerRetired) {
  installOwned(400, kOtherOwner, kOtherOwnerStart, 7, kOtherSession);
  world_.processes.queueSpawnFailure(testing::otherProcessError());
  const std::string detail = testing::otherProcessError().fullText();
  const auto answer = decide(params());
  // Built as JSON rather than written as text, because the error's wording comes from the fake and
  // has to be escaped in the same way as in the answer.
  EXPECT_EQ(body(answer), owner::compactJson(nlohmann::json{{"error", detail},
                                                            {"helperBootEpoch", kEpoch},
                                                            {"reason", "spawnFailed"},
                                                            {"status", "failedSlotEmpty"}}));
  // The error text is logged as a line of its own, ahead of the decision line, which just says
  // spawnFailed.
  expectLines(answer,
              {detail, decisionLineOf("TakeOver", R"("spawnFailed")", kEmptySlot, "failedSlotEmpty",
                                      1, terminationsOf(kConfirmed1500, "null"))});
  EXPECT_TRUE(world_.processes.hasEnded(400));
  EXPECT_EQ(childPid(), std::nullopt);
  EXPECT_EQ(slotOwner(), std::nullopt);
  EXPECT_EQ(history(kOtherOwner, kOtherOwnerStart), (owner::GenerationEntry{7, 7}));
  // The requester's generation is seen but not retired, as no core of it was displaced.
  EXPECT_EQ(history(kRequester, kRequesterStart), (owner::GenerationEntry{1, 0}));
}

// Ending the old core takes time, so the requester and the deadline are checked once more just
// before the launch. Both cases pass the early checks and fail at this later one.
TEST_F(OwnerStartTest, ALaunchIsRefusedWhenTheRequesterEndedOrTheDeadlinePassedMeanwhile) {
  struct Case {
    std::string name;
    // The requester's start time as read in turn (a new start time: its id was reused).
    std::vector<Result<std::uint64_t>> requesterStartTimes;
    std::chrono::nanoseconds coreExitDelay;  // of the running core the request replaces
    std::optional<std::chrono::nanoseconds> staleExitDelay;
    std::string detail;
  };
  // In the first case the first reading gives 5000 and the requester passes; the second gives
  // 5001, a different process under the same id.
  const std::vector<Case> cases = {
      {"requester ended during the takeover",
       {kRequesterStart, kRequesterStart + 1},
       100ms,
       std::nullopt,
       "requesterExitedBeforeSpawn"},
      // 1150 ms for the stale core, then the rest of the 2.4 s for the running one.
      {"deadline passed during the takeover", {}, 1250ms, 1150ms, "deadlineExceededBeforeSpawn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeThreads threads{FakeThreads::Mode::Inline};
    OwnerWorld world{threads};
    FakeProcessSpec requester = processSpec(kRequester, kRequesterStart);
    // Where the list is empty, the requester keeps its identity and the deadline alone stops the
    // launch.
    requester.creationTimeReads = c.requesterStartTimes;
    prepareWorld(world, requester);
    FakeProcessSpec running = processSpec(400, 9400);
    running.exitDelayAfterTerminate = c.coreExitDelay;
    owner::CoreSlot slot{world.services};
    // Installed without an owner, which is why the decision line further down names ReplaceV1 and
    // not TakeOver.
    slot.lock().installChild(childOf(world.processes, running));
    auto request = params();
    if (c.staleExitDelay) {
      FakeProcessSpec stale = processSpec(700, 7700);
      // Gives the stale process the path of our own executable, so that it is recognised,
      // terminated and waited for. Its 1150 ms leave 1250 ms, which the running core uses up
      // entirely.
      stale.imagePath = kPath;
      stale.exitDelayAfterTerminate = *c.staleExitDelay;
      world.processes.add(stale);
      request.staleCore = owner::CoreIdentity{700, 7700, kCanonical};
    }

    const auto answer = recorded(world, [&] {
      return decideOwnerStart(request, slot, world.services, kEpoch, test::kFromRequester);
    });
    EXPECT_EQ(body(answer), owner::compactJson(nlohmann::json{{"error", c.detail},
                                                              {"helperBootEpoch", kEpoch},
                                                              {"reason", "spawnFailed"},
                                                              {"status", "failedSlotEmpty"}}));
    ASSERT_EQ(answer.logLines.size(), 2U);
    EXPECT_EQ(answer.logLines[0], c.detail);
    EXPECT_NE(answer.logLines[1].find(R"("decision":"ReplaceV1")"), std::string::npos)
        << answer.logLines[1];
    EXPECT_EQ(world.processes.count(ProcessCallKind::Spawn), 0U);
    // The old core is gone even though nothing was launched in its place, and so the status is
    // failedSlotEmpty.
    EXPECT_TRUE(world.processes.hasEnded(400));
    EXPECT_EQ(slot.lock().childPid(), std::nullopt);
  }
}

// The request names process 700 as a leftover core. It is terminated just when its image path is
// that of our executable and the right to terminate it was granted; a process that is not there is
// no obstacle.
TEST_F(OwnerStartTest, AStaleCoreIsRemovedOnlyWhenItIsProvenOurs) {
  struct Case {
    std::string name;
    std::optional<FakeProcessSpec> stale;  // none: no such process
    std::optional<std::string> reason;     // none: the core is started
    bool terminated;
  };
  FakeProcessSpec ours = processSpec(700, 7700);
  // Differs from kPath in letter case alone and still counts as the same program.
  ours.imagePath = std::string("C:\\TAVRUNE\\Core.exe");
  FakeProcessSpec foreign = ours;
  // Same file name in another directory. The files there are given the admitted contents below, so
  // it is the location that makes this process foreign.
  foreign.imagePath = std::string("C:\\Tools\\core.exe");
  FakeProcessSpec unopenable = ours;
  // Without the right to terminate, the check ends as unverifiable and no termination is tried,
  // hence false in its case.
  unopenable.terminateRightError = testing::accessDeniedError();
  FakeProcessSpec stubborn = ours;
  stubborn.onTerminate = OnTerminate::Ignored;
  const std::vector<Case> cases = {
      {"reclaimed", ours, std::nullopt, true},
      {"not found", std::nullopt, std::nullopt, false},
      {"another program", foreign, "notOurCore", false},
      {"may not be terminated", unopenable, "unverifiable", false},
      {"does not end", stubborn, "exitNotConfirmed", true},
  };
  for (const auto& c : cases) {
    FakeThreads threads{FakeThreads::Mode::Inline};
    OwnerWorld world{threads};
    prepareWorld(world);
    world.files.setContents("C:\\TAVRUNE\\Core.exe", kAdmittedContents);
    world.files.setContents("C:\\Tools\\core.exe", kAdmittedContents);
    if (c.stale) world.processes.add(*c.stale);
    // Queued for every case, so that a core which must not be started could be started, and a
    // wrong launch would show in the spawn count.
    world.processes.queueSpawn(processSpec(500, 9500));
    owner::CoreSlot slot{world.services};

    auto request = params();
    request.staleCore = owner::CoreIdentity{700, 7700, kCanonical};
    const auto answer = recorded(world, [&] {
      return decideOwnerStart(request, slot, world.services, kEpoch, test::kFromRequester);
    });
    EXPECT_EQ(world.processes.count(ProcessCallKind::Terminate), c.terminated ? 1U : 0U) << c.name;
    // Cases without a reason end in a normal start and have no failure to check.
    if (!c.reason) {
      EXPECT_EQ(body(answer), startedBody(500, 9500, false)) << c.name;
      EXPECT_EQ(answer.logLines, std::vector<std::string>{}) << c.name;
      continue;
    }
    EXPECT_EQ(body(answer), R"({"error":null,"helperBootEpoch":4444,"reason":")" + *c.reason +
                                R"(","status":"failedSlotOccupied"})")
        << c.name;
    // The slot reads empty but the status is failedSlotOccupied: the stale core may still be
    // running, and the requester is told so.
    EXPECT_EQ(answer.logLines, std::vector{decisionLineOf("Spawn", "\"" + *c.reason + "\"",
                                                          kEmptySlot, "failedSlotOccupied")})
        << c.name;
    EXPECT_EQ(world.processes.count(ProcessCallKind::Spawn), 0U) << c.name;
    EXPECT_FALSE(world.processes.hasEnded(700)) << c.name;
    // The stale core is dealt with after the generation is recorded, so it counts as seen even
    // though no core was started.
    EXPECT_EQ(slot.lock().history().entryFor({kRequester, kRequesterStart}),
              (owner::GenerationEntry{1, 0}))
        << c.name;
  }
}

// The function is given the log and the epoch but no slot, so it cannot tell what the lost task
// did. It answers failedSlotOccupied, which does not promise that nothing is running.
TEST_F(OwnerStartTest, ABlockingTaskWithoutResultAnswersHelperTaskJoinFailed) {
  const Decided answer =
      recorded(world_, [&] { return ownerStartTaskFailed(world_.services.log, kEpoch); });
  EXPECT_EQ(
      body(answer),
      R"({"helperBootEpoch":4444,"reason":"helperTaskJoinFailed","status":"failedSlotOccupied"})");
  expectLines(answer, {"[ipc-out] [w4b] owner-start: blocking task did not complete; answering "
                       "failedSlotOccupied"});
}

// Two threads send the same owner, generation and session at once. Whichever gets the slot first
// starts core 500, and the other must find it there and answer as a repeat.
TEST_F(OwnerStartTest, ConcurrentRepeatsOfOneRequestStartOneCore) {
  // Two spellings of the executable, so that neither digest waits on the other's thread.
  const std::string upper = "C:\\TAVRUNE\\core.exe";
  world_.files.setContents(upper, kAdmittedContents);
  world_.processes.addExecutable(upper, kAdmittedContents);
  world_.processes.setFinalPath(upper, kCanonical);
  nextCore(500);
  // A second core is queued so that a wrong second launch would succeed and be counted, instead of
  // failing for lack of a core.
  nextCore(501);
  auto second = params();
  second.path = upper;
  // Each result is written by one thread and read after both joins, so the two need no lock.
  Decided a;
  Decided b;
  std::thread ta([&] { a = decide(params()); });
  std::thread tb([&] { b = decide(second); });
  ta.join();
  tb.join();
  std::vector<std::string> bodies = {body(a), body(b)};
  // Which thread wins is open, so the bodies are sorted before comparing. They differ first at the
  // value of `idempotent`, and "false" sorts before "true".
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector{startedBody(500, 9500, false), startedBody(500, 9500, true)}));
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Spawn), 1U);
  EXPECT_EQ(world_.log.lines(), std::vector<std::string>{});
}

// --- The peer check --------------------------------------------------------------------------

constexpr std::string_view kNotExamined = R"({"state":"notExamined"})";

TEST_F(OwnerStartTest, ARequestFromAnotherProcessThanItNamesIsRefusedAndChangesNothing) {
  // The requester's core runs; a higher generation in its name would replace it.
  installOwned(500, kRequester, kRequesterStart, 1);
  const auto ownerBefore = slotOwner();

  const auto answer = recorded(world_, [&] {
    // With an agreeing peer check this request would take over, as in the test of the higher
    // generation above; the refusing check is the one difference.
    return decideOwnerStart(params(2), slot_, world_.services, kEpoch, test::kFromAnotherProcess);
  });
  // The status tells that the slot is taken, yet the log line has notExamined for it and the
  // answer gives no details of the core.
  EXPECT_EQ(
      body(answer),
      R"({"actualSha256":"","helperBootEpoch":4444,"reason":"requesterNotPeer","status":"failedSlotOccupied"})");
  expectLines(answer, {decisionLineOf("PeerRefusal", R"("requesterNotPeer")", kNotExamined,
                                      "failedSlotOccupied", 2)});
  EXPECT_EQ(childPid(), 500U);
  EXPECT_FALSE(world_.processes.hasEnded(500));
  EXPECT_EQ(slotOwner(), ownerBefore);
  EXPECT_EQ(history(kRequester, kRequesterStart), (owner::GenerationEntry{1, 0}));
  // No file held, nothing started or ended: the request went no further.
  EXPECT_EQ(world_.processes.count(ProcessCallKind::HoldExecutable), 0U);
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Spawn), 0U);
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Terminate), 0U);
}

TEST_F(OwnerStartTest, APeerRefusalOnAnEmptySlotLeavesTheStaleCoreAndTheHistoryAlone) {
  // The stale process exists and could be opened, so its survival below is due to the refusal.
  world_.processes.add(processSpec(700, 7700));
  auto request = params(3);
  request.staleCore = owner::CoreIdentity{700, 7700, kCanonical};
  // The slot is empty here, but naming a stale core makes the status failedSlotOccupied. The
  // second half sends the same request without one and gets failedSlotEmpty.
  const auto answer = recorded(world_, [&] {
    return decideOwnerStart(request, slot_, world_.services, kEpoch, test::kFromAnotherProcess);
  });
  EXPECT_EQ(
      body(answer),
      R"({"actualSha256":"","helperBootEpoch":4444,"reason":"requesterNotPeer","staleCoreDisposition":"notExamined","status":"failedSlotOccupied"})");
  expectLines(answer, {decisionLineOf("PeerRefusal", R"("requesterNotPeer")", kNotExamined,
                                      "failedSlotOccupied", 3)});
  EXPECT_FALSE(world_.processes.hasEnded(700));
  EXPECT_EQ(world_.processes.count(ProcessCallKind::Terminate), 0U);
  // Generation 3 is not recorded: otherwise another process could use up generations in the
  // requester's name.
  EXPECT_FALSE(hasHistory(kRequester, kRequesterStart));

  const auto plain = recorded(world_, [&] {
    return decideOwnerStart(params(3), slot_, world_.services, kEpoch, test::kFromAnotherProcess);
  });
  EXPECT_EQ(
      body(plain),
      R"({"actualSha256":"","helperBootEpoch":4444,"reason":"requesterNotPeer","status":"failedSlotEmpty"})");
}

TEST_F(OwnerStartTest, TheEpochIsCheckedBeforeThePeerAndThePeerBeforeTheRequestersLife) {
  int peerChecks = 0;
  // Refuses when asked, so an epochMismatch answer together with a count of 0 shows that the epoch
  // ended the decision before the peer was checked.
  const RequesterCheck counted = [&peerChecks](owner::OwnerRef named) {
    ++peerChecks;
    EXPECT_EQ(named.pid, kRequester);
    EXPECT_EQ(named.startTime, kRequesterStart);
    return false;
  };
  auto wrongEpoch = params();
  wrongEpoch.expectedHelperBootEpoch = kEpoch + 1;
  EXPECT_EQ(
      body(recorded(
          world_,
          [&] { return decideOwnerStart(wrongEpoch, slot_, world_.services, kEpoch, counted); })),
      R"({"helperBootEpoch":4444,"status":"epochMismatch"})");
  EXPECT_EQ(peerChecks, 0);

  // A requester that is gone, asked for from another process: the peer check answers.
  auto gone = params();
  // Process 100 lives with start time 5000, so 5001 names one that is gone. Had the peer check
  // come second, the reason would be requesterNotAlive.
  gone.owner.startTime = kRequesterStart + 1;
  EXPECT_EQ(recorded(world_,
                     [&] {
                       return decideOwnerStart(gone, slot_, world_.services, kEpoch,
                                               test::kFromAnotherProcess);
                     })
                .body["reason"],
            "requesterNotPeer");
}

}  // namespace
}  // namespace tavrune::hub
