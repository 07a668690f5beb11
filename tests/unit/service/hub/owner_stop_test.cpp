#include "service/hub/owner_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/hub/answers.h"
#include "service/owner/json_values.h"
#include "unit/service/hub/hub_test_support.h"
#include "unit/service/owner/owner_test_support.h"

namespace tavrune::hub {
namespace {

using namespace std::chrono_literals;
using owner::testsupport::OwnerWorld;
using testing::FakeProcessSpec;
using testing::OnTerminate;
using testing::ProcessCallKind;

constexpr std::uint64_t kStopEpoch = 4000;
const std::string kStopSession = "session-0123456789";
constexpr std::uint32_t kOwnerPid = 600;
// The start times lie above 2^53, so a double could not hold them exactly. The value ending in 77
// and the cases that differ by 1 therefore need whole 64-bit integers all the way into the JSON
// text.
constexpr std::uint64_t kOwnerStart = 133000000000000000ULL;
constexpr std::uint64_t kOwnerGeneration = 4;
constexpr std::uint32_t kCorePid = 5000;
constexpr std::uint64_t kCoreStart = 133000000000000077ULL;

// A core the slot does not hold, named by its identity.
constexpr std::uint32_t kLostPid = 7000;
constexpr std::uint64_t kLostStart = 132000000000000000ULL;
const std::string kImage = R"(C:\Tavrune\core.exe)";
const owner::CoreIdentity kLostCore{kLostPid, kLostStart, R"(\\?\C:\TAVRUNE\Core.exe)"};

// The lost core as a running process, adjusted by `adjust`.
FakeProcessSpec lost(const std::function<void(FakeProcessSpec&)>& adjust = {}) {
  // The defaults describe the process that kLostCore names, with the same pid and start time. A
  // case therefore changes just the one property it is about, and an empty `adjust` leaves the
  // matching process as it is.
  FakeProcessSpec spec{.pid = kLostPid, .startTime = kLostStart, .imagePath = kImage};
  if (adjust) adjust(spec);
  return spec;
}

// Views are compared as text, so the keys stand in sorted order with no spaces. The session
// appears as its first eight characters: session-0123456789 becomes session-.
const std::string kOwnedView =
    R"({"corePid":5000,"coreStartTime":133000000000000077,"generation":4,"ownerPid":600,)"
    R"("ownerStartTime":133000000000000000,"sessionPrefix":"session-","state":"owned"})";
const std::string kEmptyView = R"({"state":"empty"})";
// This view does not tell whether the child is still alive: a core that has ended but is still
// held in the slot is written the same way.
const std::string kChildView = R"({"childPid":5000,"state":"ownerlessChild"})";

// Moves the fake clock on by `lag` right after the first reading, as if the request had waited
// that long for the slot lock after its deadline was set.
class LaggingClock final : public platform::Clock {
 public:
  // Both clocks share one timeline, because this one keeps a reference to the fake clock and
  // passes sleeps and waits on to it. The fake clock has to outlive this object.
  LaggingClock(testing::FakeClock& clock, std::chrono::nanoseconds lag)
      : clock_(clock), lag_(lag) {}
  platform::SystemTime systemNow() const override { return clock_.systemNow(); }
  platform::MonotonicTime monotonicNow() const override {
    const auto now = clock_.monotonicNow();
    // The time is read before the advance, so the first caller gets the moment before the lag and
    // later callers see the lag as already spent. The exchange lets a single reading trigger it,
    // even when two threads read at once.
    if (!read_.exchange(true)) clock_.advance(lag_);
    return now;
  }
  void sleepUntil(platform::MonotonicTime deadline) const override { clock_.sleepUntil(deadline); }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::MonotonicTime deadline,
                 const std::function<bool()>& ready) const override {
    return clock_.waitUntil(cv, lock, deadline, ready);
  }

 private:
  testing::FakeClock& clock_;
  std::chrono::nanoseconds lag_;
  // Mutable because monotonicNow is const in the interface, yet has to remember that the first
  // reading was made.
  mutable std::atomic<bool> read_{false};
};

// Builds a request from the owner's own process and session with the matching epoch. Tests that
// need another epoch overwrite that field afterwards.
OwnerStopParams stopRequest(std::uint64_t generation,
                            std::optional<owner::CoreIdentity> core = std::nullopt) {
  return OwnerStopParams{
      kStopSession, {kOwnerPid, kOwnerStart}, generation, kStopEpoch, std::move(core)};
}

// Only the prefix of the session goes into the log, so the caller passes it separately from the
// parameters. Neither the full session id nor a core to reclaim appears in this part of the line.
std::string requestJson(const OwnerStopParams& p, std::string_view prefix) {
  return R"({"generation":)" + std::to_string(p.ownerGeneration) + R"(,"ownerPid":)" +
         std::to_string(p.owner.pid) + R"(,"ownerStartTime":)" + std::to_string(p.owner.startTime) +
         R"(,"sessionPrefix":")" + std::string(prefix) + "\"}";
}

// The decision line as it must be written; `reason` and `stop` are JSON texts.
std::string expectedLine(std::string_view decision, std::string_view reason,
                         const OwnerStopParams& p, std::string_view slot, std::string_view status,
                         std::string_view stop = "null", std::string_view prefix = "session-") {
  // The epoch is the helper's own and is fixed at 4000. It stays 4000 even when the request
  // carries another one, such as 3996 in the epoch test.
  return R"([ipc-out] [w4b-owner] {"decision":")" + std::string(decision) +
         R"(","helperBootEpoch":4000,"reason":)" + std::string(reason) + R"(,"request":)" +
         requestJson(p, prefix) + R"(,"route":"owner-stop","slot":)" + std::string(slot) +
         R"(,"status":")" + std::string(status) +
         R"(","terminations":{"identityUnavailable":null,"stop":)" + std::string(stop) +
         R"(,"takeover":null}})";
}

// The kill call counts as accepted whatever the core does next. A core that ignores it differs
// just in the terminal kind, waitTimeout instead of confirmedExit.
std::string stopRecord(std::uint64_t budgetMs, std::string_view terminal) {
  return R"({"effectiveBudget":)" + std::to_string(budgetMs) +
         R"(,"killCall":{"kind":"accepted"},"terminal":{"kind":")" + std::string(terminal) + "\"}}";
}

// Names a parameterised case by its `name`.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& p) {
  return p.param.name;
}

class OwnerStopTest : public ::testing::Test {
 protected:
  // The lag defaults to zero, so the clock stays on time unless a fixture asks for a delay. The
  // executable at kImage gets the admitted contents here, which the lost core needs in order to
  // pass as one of ours.
  explicit OwnerStopTest(std::chrono::nanoseconds lag = 0ns) : lagging_(world_.clock, lag) {
    world_.files.setContents(kImage, owner::testsupport::kAdmittedContents);
  }

  // Takes the path of a request that really comes from the process it names. The tests of the peer
  // check call decideOwnerStop themselves to pass another check.
  HttpResponse run(const OwnerStopParams& params) {
    return jsonAnswer(decideOwnerStop(params, slot_, services_, kStopEpoch, test::kFromRequester));
  }
  // The body of a JSON answer.
  static std::string body(const HttpResponse& answer) {
    EXPECT_EQ(answer.status, 200U);
    EXPECT_EQ(answer.headers.size(), 1U);
    // An expectation that fails does not stop the test, so this guard keeps a missing header from
    // being read out of bounds.
    if (!answer.headers.empty()) {
      EXPECT_EQ(answer.headers[0].value, kApplicationJson);
    }
    return answer.body;
  }

  // The slot holds core kCorePid as a child.
  void holdCore(FakeProcessSpec spec = {}) {
    spec.pid = kCorePid;
    spec.startTime = kCoreStart;
    slot_.lock().installChild(owner::testsupport::childOf(world_.processes, std::move(spec)));
  }
  // ... owned by the requester's process with generation 4, as a successful owner-start leaves it.
  void ownCore(FakeProcessSpec spec = {}) {
    // holdCore takes the slot lock itself and gives it back before the next line takes it again
    // for the two owner steps.
    holdCore(std::move(spec));
    auto hold = slot_.lock();
    // Marking generation 4 as seen, but not retired, gives the history entry {4, 0}. The first
    // number is the highest generation seen and the second the highest one retired.
    hold.recordGeneration({kOwnerPid, kOwnerStart}, kOwnerGeneration, owner::GenerationMark::Seen);
    hold.setOwner(
        owner::SlotOwner{kStopSession,
                         owner::CoreIdentity{kCorePid, kCoreStart, R"(\\?\C:\Tavrune\core.exe)"},
                         {kOwnerPid, kOwnerStart},
                         kOwnerGeneration});
  }

  owner::GenerationEntry history(std::uint32_t pid = kOwnerPid, std::uint64_t start = kOwnerStart) {
    return slot_.lock().history().entryFor({pid, start});
  }
  // Takes the slot lock for the reading, as history does, so call neither while holding the lock.
  std::string view() { return owner::compactJson(owner::slotViewJson(slot_.lock().viewForLog())); }
  std::vector<std::string> lines() const { return world_.log.lines(); }
  std::size_t terminations() const { return world_.processes.count(ProcessCallKind::Terminate); }

  // The order of these members matters, as they are constructed from top to bottom: the world
  // needs the threads, the lagging clock needs the world's clock, the services refer to both, and
  // the slot needs the services. Destruction runs the other way round.
  testing::FakeThreads threads_{testing::FakeThreads::Mode::Inline};
  OwnerWorld world_{threads_};
  LaggingClock lagging_;
  // The lagging clock stands where world_.clock would otherwise go, so the code under test sees
  // the delay while the tests measure elapsed time on the fake clock.
  owner::CoreServices services_{world_.processes,    lagging_,       world_.threads,
                                world_.log.writer(), world_.digests, world_.admittedDigest};
  owner::CoreSlot slot_{services_};
};

// --- Stop ---------------------------------------------------------------------------------------

struct StopCase {
  const char* name;
  std::uint64_t generation;  // the request's; the owner started with 4
  FakeProcessSpec core;
  std::string status;
  std::string terminal;          // of the stop record
  bool ownerStays;               // "failed": child and owner stay in the slot
  // Seen and retired rise separately and do not fall. Starting from {4, 0}, a stop with generation
  // 2 gives {4, 2}, and one with 9 gives {9, 9}.
  owner::GenerationEntry after;  // the requester's history entry afterwards
};

class StopByOwner : public OwnerStopTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopByOwner, EndsTheOwnersCoreOrKeepsItWhenItsEndIsNotSeen) {
  const StopCase& c = GetParam();
  ownCore(c.core);
  const auto params = stopRequest(c.generation);

  EXPECT_EQ(body(run(params)), R"({"helperBootEpoch":4000,"status":")" + c.status + "\"}");
  // One termination is expected in every case, even for a core that had already ended by itself.
  // The stop does not skip the call, and the exit is then confirmed as usual.
  EXPECT_EQ(terminations(), 1U);
  EXPECT_EQ(history(), c.after);
  if (c.ownerStays) {
    EXPECT_FALSE(world_.processes.hasEnded(kCorePid));
    // The failed case asks with generation 5. The history moves to {5, 5}, but the owner kept in
    // the slot still shows the generation 4 it started with.
    EXPECT_EQ(view(), kOwnedView);
    EXPECT_TRUE(slot_.lock().hasChild());
    EXPECT_EQ(lines(),
              std::vector{expectedLine("Stop", R"("terminateNotConfirmed")", params, kOwnedView,
                                       "failed", stopRecord(1500, c.terminal))});
    // The budget was spent waiting for the end, polled up to one interval past it.
    EXPECT_GE(world_.clock.elapsed(), 1500ms);
    EXPECT_LE(world_.clock.elapsed(), 1520ms);
  } else {
    EXPECT_TRUE(world_.processes.hasEnded(kCorePid));
    EXPECT_EQ(view(), kEmptyView);
    EXPECT_FALSE(slot_.lock().owner());
    EXPECT_EQ(lines(), std::vector{expectedLine("Stop", "null", params, kEmptyView, "stopped",
                                                stopRecord(1500, c.terminal))});
  }
}

INSTANTIATE_TEST_SUITE_P(
    OwnerStop, StopByOwner,
    ::testing::Values(
        StopCase{"SameGeneration",
                 4,
                 {.exitDelayAfterTerminate = 30ms},
                 "stopped",
                 "confirmedExit",
                 false,
                 {4, 4}},
        StopCase{"OlderGenerationStillStops",
                 2,
                 {.exitDelayAfterTerminate = 30ms},
                 "stopped",
                 "confirmedExit",
                 false,
                 {4, 2}},
        StopCase{"NewerGeneration", 9, {}, "stopped", "confirmedExit", false, {9, 9}},
        StopCase{
            "CoreThatEndedByItself", 4, {.ended = true}, "stopped", "confirmedExit", false, {4, 4}},
        StopCase{"CoreIgnoringTermination",
                 5,
                 {.onTerminate = OnTerminate::Ignored},
                 "failed",
                 "waitTimeout",
                 true,
                 {5, 5}}),
    caseName<StopCase>);

// A failed stop has already retired generation 4, yet the same generation has to be accepted
// again. Otherwise a core that survived the first attempt could not be stopped by repeating the
// request.
TEST_F(OwnerStopTest, RepeatedStopAfterAFailedOneTriesAgain) {
  ownCore({.onTerminate = OnTerminate::Ignored});
  ASSERT_EQ(body(run(stopRequest(4))), R"({"helperBootEpoch":4000,"status":"failed"})");
  // The core ends between the two requests. The second one still makes its own termination call,
  // which brings the count to 2, and this time it sees the exit.
  world_.processes.end(kCorePid, 1);

  const auto again = stopRequest(4);
  EXPECT_EQ(body(run(again)), R"({"helperBootEpoch":4000,"status":"stopped"})");
  EXPECT_EQ(terminations(), 2U);
  EXPECT_EQ(view(), kEmptyView);
  ASSERT_EQ(lines().size(), 2U);
  EXPECT_EQ(lines()[1], expectedLine("Stop", "null", again, kEmptyView, "stopped",
                                     stopRecord(1500, "confirmedExit")));
}

TEST_F(OwnerStopTest, OwnerWithoutChildIsClearedWithANullStopRecord) {
  // Sets an owner without installing a child, so there is nothing to terminate. The stop record
  // stays null, and the answer is stopped rather than notRunning because an owner was cleared.
  slot_.lock().setOwner(
      owner::SlotOwner{kStopSession,
                       owner::CoreIdentity{kCorePid, kCoreStart, R"(\\?\C:\Tavrune\core.exe)"},
                       {kOwnerPid, kOwnerStart},
                       kOwnerGeneration});
  const auto params = stopRequest(4);
  EXPECT_EQ(body(run(params)), R"({"helperBootEpoch":4000,"status":"stopped"})");
  EXPECT_EQ(lines(), std::vector{expectedLine("Stop", "null", params, kEmptyView, "stopped")});
  EXPECT_EQ(view(), kEmptyView);
  EXPECT_EQ(terminations(), 0U);
}

// Whichever request gets the slot first ends the core, and the other finds the slot empty. The
// answers are compared as a multiset because either thread may win.
TEST_F(OwnerStopTest, ConcurrentStopsByTheOwnerEndTheCoreOnce) {
  ownCore({.exitDelayAfterTerminate = 30ms});
  std::string first;
  std::string second;
  {
    // The threads join when the inner scope closes, so both strings are fully written before they
    // are read.
    std::jthread a([&] { first = body(run(stopRequest(4))); });
    std::jthread b([&] { second = body(run(stopRequest(5))); });
  }
  const std::multiset<std::string> answers{first, second};
  EXPECT_EQ(answers,
            (std::multiset<std::string>{R"({"helperBootEpoch":4000,"status":"stopped"})",
                                        R"({"helperBootEpoch":4000,"status":"notRunning"})"}));
  EXPECT_EQ(terminations(), 1U);
  EXPECT_EQ(lines().size(), 2U);
  EXPECT_EQ(view(), kEmptyView);
  // The result does not depend on the order: if generation 5 runs first, the later 4 does not
  // lower the entry.
  EXPECT_EQ(history(), (owner::GenerationEntry{5, 5}));
}

// --- Mismatch -----------------------------------------------------------------------------------

struct MismatchCase {
  const char* name;
  // Ownership decides what an ended core means. An owned one still gives mismatch to a stranger,
  // while an ownerless one that has ended gives notRunning.
  bool owned;  // otherwise the slot holds a core started without an owner
  bool coreEnded;
  OwnerStopParams params;
  std::string slotView;
  std::string prefix;
};

class Mismatched : public OwnerStopTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(Mismatched, LeavesTheCoreAloneAndRetiresTheRequestersGeneration) {
  const MismatchCase& c = GetParam();
  if (c.owned) {
    ownCore({.ended = c.coreEnded});
  } else {
    holdCore({.ended = c.coreEnded});
  }
  // The lost core is running in every case, so a request that names it would show a wrongly made
  // reclaim as a termination or as an ended process.
  world_.processes.add(lost());
  const owner::GenerationEntry ownersBefore = history();

  EXPECT_EQ(body(run(c.params)), R"({"helperBootEpoch":4000,"status":"mismatch"})");
  EXPECT_EQ(lines(), std::vector{expectedLine("Mismatch", "null", c.params, c.slotView, "mismatch",
                                              "null", c.prefix)});
  EXPECT_EQ(terminations(), 0U);
  EXPECT_FALSE(world_.processes.hasEnded(kLostPid));
  EXPECT_EQ(world_.processes.hasEnded(kCorePid), c.coreEnded);
  EXPECT_EQ(view(), c.slotView);
  EXPECT_TRUE(slot_.lock().hasChild());
  EXPECT_EQ(history(c.params.owner.pid, c.params.owner.startTime),
            (owner::GenerationEntry{c.params.ownerGeneration, c.params.ownerGeneration}));
  // When just the session differs, the requester is the owner's own process and its entry rightly
  // moves from {4, 0} to {7, 7}. For any other process the owner's entry must stay as it was.
  if (c.params.owner != owner::OwnerRef{kOwnerPid, kOwnerStart}) {
    EXPECT_EQ(history(), ownersBefore);
  }
}

// Generation 7 lies above the owner's 4, so a retired entry of {7, 7} can be told apart from what
// ownCore recorded.
OwnerStopParams from(std::string sessionId, std::uint32_t pid, std::uint64_t start,
                     std::optional<owner::CoreIdentity> core = std::nullopt) {
  return OwnerStopParams{std::move(sessionId), {pid, start}, 7, kStopEpoch, std::move(core)};
}

// An owner matches only when session, pid and start time all agree; the first three cases change
// one of them each. Naming a core to reclaim does not get round a slot that is held by someone
// else or by a running ownerless core.
INSTANTIATE_TEST_SUITE_P(
    OwnerStop, Mismatched,
    ::testing::Values(
        MismatchCase{"SameSessionOtherProcess", true, false,
                     from(kStopSession, kOwnerPid + 1, kOwnerStart), kOwnedView, "session-"},
        MismatchCase{"SameProcessIdOtherStartTime", true, false,
                     from(kStopSession, kOwnerPid, kOwnerStart + 1), kOwnedView, "session-"},
        MismatchCase{"OtherSessionSameProcess", true, false,
                     from("other-session", kOwnerPid, kOwnerStart), kOwnedView, "other-se"},
        MismatchCase{"OtherProcessWithACoreToReclaim", true, false,
                     from(kStopSession, kOwnerPid + 1, kOwnerStart, kLostCore), kOwnedView,
                     "session-"},
        MismatchCase{"OtherProcessWhileTheOwnedCoreHasEnded", true, true,
                     from(kStopSession, kOwnerPid + 1, kOwnerStart), kOwnedView, "session-"},
        MismatchCase{"CoreWithoutOwner", false, false, from(kStopSession, kOwnerPid, kOwnerStart),
                     kChildView, "session-"},
        MismatchCase{"CoreWithoutOwnerAndACoreToReclaim", false, false,
                     from(kStopSession, kOwnerPid, kOwnerStart, kLostCore), kChildView,
                     "session-"}),
    caseName<MismatchCase>);

// --- NotRunning ---------------------------------------------------------------------------------

TEST_F(OwnerStopTest, EmptySlotWithoutCoreIsNotRunning) {
  const auto params = stopRequest(3);
  EXPECT_EQ(body(run(params)), R"({"helperBootEpoch":4000,"status":"notRunning"})");
  EXPECT_EQ(lines(),
            std::vector{expectedLine("NotRunning", "null", params, kEmptyView, "notRunning")});
  // The generation is seen and retired even though there was nothing to stop and the process had
  // no earlier entry.
  EXPECT_EQ(history(), (owner::GenerationEntry{3, 3}));
  EXPECT_EQ(terminations(), 0U);
}

TEST_F(OwnerStopTest, OwnerlessCoreThatEndedByItselfIsNotRunningAndStaysInTheSlot) {
  holdCore({.ended = true});
  const auto params = stopRequest(3);
  EXPECT_EQ(body(run(params)), R"({"helperBootEpoch":4000,"status":"notRunning"})");
  EXPECT_EQ(lines(),
            std::vector{expectedLine("NotRunning", "null", params, kChildView, "notRunning")});
  // The answer treats the ended core as not running, but the request does not take it out of the
  // slot.
  EXPECT_EQ(view(), kChildView);
  EXPECT_EQ(history(), (owner::GenerationEntry{3, 3}));
  EXPECT_EQ(terminations(), 0U);
}

// --- EpochMismatch ------------------------------------------------------------------------------

TEST_F(OwnerStopTest, EpochOfAnEarlierRunTouchesNothing) {
  ownCore();
  // Generation 9 and a running lost core are chosen so that a leak would show: the history would
  // leave {4, 0}, or the process calls would grow.
  auto params = stopRequest(9, kLostCore);
  params.expectedHelperBootEpoch = kStopEpoch - 4;
  world_.processes.add(lost());
  // Counted after the setup, so that calls made while installing the core do not matter.
  const auto callsBefore = world_.processes.calls().size();

  EXPECT_EQ(body(run(params)), R"({"helperBootEpoch":4000,"status":"epochMismatch"})");
  EXPECT_EQ(lines(), std::vector{expectedLine("EpochMismatch", "null", params,
                                              R"({"state":"notExamined"})", "epochMismatch")});
  // Not even looked at: no poll, no liveness check, no termination.
  EXPECT_EQ(world_.processes.calls().size(), callsBefore);
  EXPECT_EQ(history(), (owner::GenerationEntry{4, 0}));
  EXPECT_EQ(view(), kOwnedView);
}

// --- Reclaim ------------------------------------------------------------------------------------

struct ReclaimCase {
  const char* name;
  std::optional<FakeProcessSpec> process;  // none: no process with that id
  std::string status;
  std::string reason;
  std::size_t terminations;
  // Has no meaning when there is no process; the test then skips the check.
  bool ends;
};

class Reclaim : public OwnerStopTest, public ::testing::WithParamInterface<ReclaimCase> {};

TEST_P(Reclaim, AnswersTheDispositionOfTheVerifiedTermination) {
  const ReclaimCase& c = GetParam();
  if (c.process) world_.processes.add(*c.process);
  const auto params = stopRequest(6, kLostCore);

  EXPECT_EQ(body(run(params)), R"({"helperBootEpoch":4000,"reason":")" + c.reason +
                                   R"(","status":")" + c.status + "\"}");
  EXPECT_EQ(lines(), std::vector{expectedLine("Reclaim", "\"" + c.reason + "\"", params, kEmptyView,
                                              c.status)});
  EXPECT_EQ(terminations(), c.terminations);
  if (c.process) {
    EXPECT_EQ(world_.processes.hasEnded(kLostPid), c.ends);
  }
  // The generation is retired whatever came of the reclaim, including the failed outcomes.
  EXPECT_EQ(history(), (owner::GenerationEntry{6, 6}));
  EXPECT_EQ(view(), kEmptyView);
}

// A termination is sent only after pid, start time, executable and the right to terminate have all
// held. A start time off by 1 means the pid now belongs to another process, so the lost core
// counts as gone. A wrong executable or a missing right is a failure instead, since a process with
// that identity does exist.
INSTANTIATE_TEST_SUITE_P(
    OwnerStop, Reclaim,
    ::testing::Values(
        ReclaimCase{"Terminated", lost([](auto& s) { s.exitDelayAfterTerminate = 40ms; }),
                    "reclaimed", "reclaimed", 1, true},
        ReclaimCase{"ProcessGone", std::nullopt, "notRunning", "notFound", 0, false},
        ReclaimCase{"IdReused", lost([](auto& s) { s.startTime = kLostStart + 1; }), "notRunning",
                    "notFound", 0, false},
        ReclaimCase{"OtherExecutable",
                    lost([](auto& s) { s.imagePath = std::string(R"(C:\Tavrune\other.exe)"); }),
                    "failed", "notOurCore", 0, false},
        ReclaimCase{"MayNotBeTerminated",
                    lost([](auto& s) { s.terminateRightError = testing::accessDeniedError(); }),
                    "failed", "unverifiable", 0, false},
        ReclaimCase{"IgnoresTermination",
                    lost([](auto& s) { s.onTerminate = OnTerminate::Ignored; }), "failed",
                    "exitNotConfirmed", 1, false}),
    caseName<ReclaimCase>);

TEST_F(OwnerStopTest, ReclaimWritesTheSlotAsEmptyBesideAnOwnerlessCoreThatHasEnded) {
  holdCore({.ended = true});
  world_.processes.add(lost([](auto& s) { s.exitDelayAfterTerminate = 40ms; }));
  const auto params = stopRequest(6, kLostCore);
  EXPECT_EQ(body(run(params)),
            R"({"helperBootEpoch":4000,"reason":"reclaimed","status":"reclaimed"})");
  EXPECT_EQ(lines(), std::vector{expectedLine("Reclaim", R"("reclaimed")", params, kEmptyView,
                                              "reclaimed")});
  // The log line describes the slot as empty, but the ended child is still held. Reclaiming the
  // named core does not remove it.
  EXPECT_EQ(view(), kChildView);
}

// --- Budgets ------------------------------------------------------------------------------------

struct BudgetCase {
  const char* name;
  std::chrono::milliseconds lag;  // time passed between the deadline and the slot lock
  std::uint64_t stopBudgetMs;
  std::chrono::milliseconds reclaimWait;
};

class Budgets : public OwnerStopTest, public ::testing::WithParamInterface<BudgetCase> {
 protected:
  // GetParam can be used here because the test framework sets the parameter before it constructs
  // the fixture.
  Budgets() : OwnerStopTest(GetParam().lag) {}
};

TEST_P(Budgets, EndingTheOwnersCoreGetsTheTimeLeftBetween300And1500ms) {
  ownCore({.onTerminate = OnTerminate::Ignored});
  const auto params = stopRequest(4);
  EXPECT_EQ(body(run(params)), R"({"helperBootEpoch":4000,"status":"failed"})");
  EXPECT_EQ(lines(), std::vector{expectedLine("Stop", R"("terminateNotConfirmed")", params,
                                              kOwnedView, "failed",
                                              stopRecord(GetParam().stopBudgetMs, "waitTimeout"))});
}

TEST_P(Budgets, ReclaimGetsTheTimeLeftUpTo1200ms) {
  // A process that may not be terminated is only waited for, until the reclaim's deadline.
  world_.processes.add(lost([](auto& s) { s.terminateRightError = testing::accessDeniedError(); }));
  EXPECT_EQ(body(run(stopRequest(4, kLostCore))),
            R"({"helperBootEpoch":4000,"reason":"unverifiable","status":"failed"})");
  const auto waits = world_.processes.calls(ProcessCallKind::Wait);
  // Exactly one wait is made, even when no time is left; its timeout is then 0 ms.
  ASSERT_EQ(waits.size(), 1U);
  EXPECT_EQ(waits[0].timeout, GetParam().reclaimWait);
}

// The rows follow from a deadline 1600 ms after the first clock reading. After 500 ms both kinds
// have 1100 ms left. After 1400 ms just 200 ms remain: the reclaim gets those 200, while the stop
// is raised to its minimum of 300. With no lag the upper limits of 1500 and 1200 apply.
INSTANTIATE_TEST_SUITE_P(OwnerStop, Budgets,
                         ::testing::Values(BudgetCase{"AtOnce", 0ms, 1500, 1200ms},
                                           BudgetCase{"After500ms", 500ms, 1100, 1100ms},
                                           BudgetCase{"After1400ms", 1400ms, 300, 200ms},
                                           BudgetCase{"PastTheDeadline", 2000ms, 300, 0ms}),
                         caseName<BudgetCase>);

// Covers the answer given when the decision itself did not complete. It needs no slot or request,
// just the log and the epoch, and writes a plain sentence instead of the JSON decision line.
TEST(OwnerStopTaskFailed, AnswersFailedAndSaysSoInTheLog) {
  owner::testsupport::RecordingLog log;
  const HttpResponse answer = jsonAnswer(ownerStopTaskFailed(log.writer(), kStopEpoch));
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(answer.body,
            R"({"helperBootEpoch":4000,"reason":"helperTaskJoinFailed","status":"failed"})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[ipc-out] [w4b] owner-stop: blocking task did "
                                                  "not complete; answering failed"});
}

// --- The peer check --------------------------------------------------------------------------

TEST_F(OwnerStopTest, AStopFromAnotherProcessThanItNamesIsRefusedAndChangesNothing) {
  ownCore();
  const owner::GenerationEntry before = history();
  const auto params = stopRequest(kOwnerGeneration);
  EXPECT_EQ(body(jsonAnswer(
                decideOwnerStop(params, slot_, services_, kStopEpoch, test::kFromAnotherProcess))),
            R"({"helperBootEpoch":4000,"reason":"requesterNotPeer","status":"failed"})");
  EXPECT_EQ(lines(), std::vector{expectedLine("PeerRefusal", R"("requesterNotPeer")", params,
                                              R"({"state":"notExamined"})", "failed")});
  EXPECT_EQ(terminations(), 0U);
  EXPECT_FALSE(world_.processes.hasEnded(kCorePid));
  EXPECT_EQ(view(), kOwnedView);
  // The owner's generation is not retired: its own next stop still ends the core.
  EXPECT_EQ(history(), before);
  // The same parameters succeed once the peer check accepts them, so the refusal above came from
  // the peer alone.
  EXPECT_EQ(body(run(params)), R"({"helperBootEpoch":4000,"status":"stopped"})");
}

TEST_F(OwnerStopTest, AReclaimFromAnotherProcessLeavesTheNamedCoreRunning) {
  world_.processes.add(lost());
  const auto params = stopRequest(kOwnerGeneration, kLostCore);
  EXPECT_EQ(body(jsonAnswer(
                decideOwnerStop(params, slot_, services_, kStopEpoch, test::kFromAnotherProcess))),
            R"({"helperBootEpoch":4000,"reason":"requesterNotPeer","status":"failed"})");
  EXPECT_EQ(terminations(), 0U);
  EXPECT_FALSE(world_.processes.hasEnded(kLostPid));
  // The refused process has no history entry at all, so the refusal comes before any generation is
  // recorded.
  EXPECT_FALSE(slot_.lock().history().contains({kOwnerPid, kOwnerStart}));
}

TEST_F(OwnerStopTest, TheEpochIsCheckedBeforeThePeer) {
  int peerChecks = 0;
  const RequesterCheck counted = [&peerChecks](owner::OwnerRef) {
    ++peerChecks;
    // Returns false so that a check made too early would also change the answer to
    // requesterNotPeer, not just the count.
    return false;
  };
  auto params = stopRequest(kOwnerGeneration);
  // An epoch one too high is refused like the earlier one tested above, so the epochs have to be
  // equal.
  params.expectedHelperBootEpoch = kStopEpoch + 1;
  EXPECT_EQ(body(jsonAnswer(decideOwnerStop(params, slot_, services_, kStopEpoch, counted))),
            R"({"helperBootEpoch":4000,"status":"epochMismatch"})");
  EXPECT_EQ(peerChecks, 0);
}

}  // namespace
}  // namespace tavrune::hub
