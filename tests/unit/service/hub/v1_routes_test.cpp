#include "service/hub/v1_routes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_processes.h"
#include "fakes/fake_threads.h"
#include "platform/sha256.h"
#include "service/owner/digest.h"
#include "support/text_digest.h"

namespace tavrune::hub {
namespace {

using testing::FakeProcessSpec;
using testing::ProcessCallKind;

class V1RoutesTest : public ::testing::Test {
 protected:
  // The two files differ in contents, and so in digest; the path plays no part in which one is
  // admitted.
  V1RoutesTest() {
    processes_.addExecutable("C:\\core.exe", "core");
    processes_.addExecutable("C:\\other.exe", "other");
  }

  // The stderr mirrors read from the fake processes: let them end first.
  ~V1RoutesTest() override { threads_.joinAll(); }

  // The next spawn gives a running process with `pid`.
  void nextCore(std::uint32_t pid) {
    FakeProcessSpec spec;
    spec.pid = pid;
    // The start time is derived from the pid (500 gives 1500) so that ownBy() can build the
    // matching core identity from the pid alone.
    spec.startTime = 1000 + pid;
    processes_.queueSpawn(spec);
  }

  // An owner record for a core with `corePid`, owned by process `ownerPid`.
  void ownBy(std::uint32_t ownerPid, std::uint32_t corePid) {
    owner::SlotOwner owner;
    owner.sessionId = "session-0123456789";
    // 77 is the owner's start time. liveOwner() registers the same value, and the pair of pid and
    // start time is what makes a process count as this owner.
    owner.process = {ownerPid, 77};
    owner.generation = 1;
    owner.core = owner::CoreIdentity{corePid, 1000 + corePid, "\\\\?\\C:\\core.exe"};
    slot_.lock().setOwner(owner);
  }

  // Without this call the fake knows no process with the owner's pid, which is how the tests get
  // an owner that is gone.
  void liveOwner(std::uint32_t pid) {
    FakeProcessSpec spec;
    spec.pid = pid;
    spec.startTime = 77;
    processes_.add(spec);
  }

  // Returns a copy taken under the mutex, since the log writer in services_ can run on a stderr
  // mirror thread.
  std::vector<std::string> logs() {
    const std::lock_guard lock(mutex_);
    return logs_;
  }

  // Refusals and failures also come with status 200, so the body alone tells them from success.
  // The check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
  // value.
  std::string text(const HttpResponse& answer) {
    EXPECT_EQ(answer.status, 200U);
    return answer.body;
  }

  testing::FakeClock clock_;
  testing::FakeFileSystem fs_;
  testing::FakeThreads threads_;
  // Computes each digest inside its launch, so that it is ready before the fake clock would jump
  // to the end of the wait for it; a test may hold the computations back (defer("w4b-hash")).
  testing::FakeThreads digestThreads_{testing::FakeThreads::Mode::Inline};
  testing::FakeProcesses processes_{clock_};
  owner::DigestService digests_{fs_, digestThreads_, clock_};
  // The digest of the contents "core", so a copy of those bytes at another path has the admitted
  // digest too.
  const std::string admitted_ = testsupport::sha256HexOf("core");
  std::mutex mutex_;
  std::vector<std::string> logs_;
  owner::CoreServices services_{processes_,
                                clock_,
                                threads_,
                                [this](std::string_view line) {
                                  const std::lock_guard lock(mutex_);
                                  logs_.emplace_back(line);
                                },
                                digests_,
                                admitted_};
  owner::CoreSlot slot_{services_};
  V1Routes routes_{slot_, services_};
};

TEST_F(V1RoutesTest, StartOfTheAdmittedCoreAnswersEmptyAndRunsItWithTheArgument) {
  nextCore(500);
  // An empty body is how a start reports success.
  EXPECT_EQ(text(routes_.start({"C:\\core.exe", "two words"})), "");
  const auto spawns = processes_.calls(ProcessCallKind::Spawn);
  ASSERT_EQ(spawns.size(), 1U);
  EXPECT_EQ(spawns[0].path, "C:\\core.exe");
  EXPECT_EQ(spawns[0].arg, "two words");
  EXPECT_EQ(slot_.lock().childPid(), 500U);
  EXPECT_TRUE(logs().empty());
}

// A core is already running when the wrong programs are asked for, which shows that admission is
// decided before the old core is ended.
TEST_F(V1RoutesTest, DigestMismatchNamesTheActualDigestAndTouchesNothing) {
  nextCore(500);
  ASSERT_EQ(text(routes_.start({"C:\\core.exe", ""})), "");
  const std::string other = testsupport::sha256HexOf("other");
  EXPECT_EQ(text(routes_.start({"C:\\other.exe", ""})), digestMismatchText(other, admitted_));
  // The text is spelled out here instead of built with digestMismatchText(), so it pins the exact
  // wording. A missing file has no digest, which leaves nothing between "is: " and the full stop.
  EXPECT_EQ(text(routes_.start({"C:\\missing.exe", ""})),
            "The SHA256 hash of the program requesting execution is: . The helper program only "
            "allows execution of applications with the SHA256 hash: " +
                admitted_ + ".");
  EXPECT_EQ(processes_.count(ProcessCallKind::Spawn), 1U);
  EXPECT_EQ(processes_.count(ProcessCallKind::Terminate), 0U);
  EXPECT_EQ(slot_.lock().childPid(), 500U);
  EXPECT_TRUE(logs().empty());
}

// The service reads with its own rights: the digest of a file that ordinary users may not read is
// not told (it is answered as a file that could not be read), but the admitted core still runs.
TEST_F(V1RoutesTest, ADigestIsToldOnlyOfAFileThatOrdinaryUsersMayRead) {
  processes_.addExecutable("C:\\private.exe", "private");
  processes_.makePrivate("C:\\private.exe");
  EXPECT_EQ(text(routes_.start({"C:\\private.exe", ""})), digestMismatchText("", admitted_));
  EXPECT_EQ(processes_.count(ProcessCallKind::Spawn), 0U);

  // The same restriction on the admitted core does not stop it: its digest matches, so there is no
  // mismatch answer in which a digest would be told.
  processes_.makePrivate("C:\\core.exe");
  nextCore(500);
  EXPECT_EQ(text(routes_.start({"C:\\core.exe", ""})), "");
  EXPECT_EQ(slot_.lock().childPid(), 500U);
}

// A copy of the admitted core where others can change it, or put a library beside it, is refused
// unread: not started, not hashed, and its place named in the answer and the log.
TEST_F(V1RoutesTest, TheAdmittedCoreWhereOthersCanChangeItIsRefusedUnreadAndLogged) {
  // The bytes are those of the admitted core, so a mismatch cannot be the cause of the refusal;
  // the place alone decides.
  processes_.addExecutable("C:\\Users\\me\\core.exe", "core");
  processes_.makeUntrusted("C:\\Users\\me\\core.exe", "C:\\Users\\me");
  const std::string expected =
      "The helper program only starts the admitted core from a location that only administrators "
      "can change; C:\\Users\\me can be changed by others.";
  EXPECT_EQ(text(routes_.start({"C:\\Users\\me\\core.exe", ""})), expected);
  EXPECT_EQ(logs(), std::vector<std::string>{expected});
  // Zero bytes read shows that the place is checked before any hashing.
  EXPECT_EQ(processes_.executableBytesRead(), 0U);
  EXPECT_EQ(processes_.count(ProcessCallKind::Spawn), 0U);
}

// /start waits for its digest 5 s at most, and a file not hashed by then is answered as one that
// could not be read; the digest comes from the one digest service, shared with owner-start.
TEST_F(V1RoutesTest, AFileNotHashedWithinFiveSecondsIsAnsweredAsUnreadable) {
  digestThreads_.defer("w4b-hash");  // the computation never ends
  EXPECT_EQ(text(routes_.start({"C:\\other.exe", ""})), digestMismatchText("", admitted_));
  EXPECT_EQ(clock_.elapsed(), std::chrono::seconds(5));
  EXPECT_EQ(digestThreads_.launched("w4b-hash"), 1U);
  EXPECT_EQ(processes_.count(ProcessCallKind::Spawn), 0U);
  EXPECT_TRUE(logs().empty());
}

// Pid 500 goes to the first start and 501 to the second.
TEST_F(V1RoutesTest, SecondStartEndsTheFirstCoreBeforeStartingTheNext) {
  nextCore(500);
  nextCore(501);
  ASSERT_EQ(text(routes_.start({"C:\\core.exe", "a"})), "");
  ASSERT_EQ(text(routes_.start({"C:\\core.exe", "b"})), "");
  const auto calls = processes_.calls();
  std::vector<ProcessCallKind> order;
  // Other kinds of call, such as opens and polls, are left out so that the comparison fixes just
  // the order of these three.
  for (const auto& call : calls) {
    if (call.kind == ProcessCallKind::Terminate || call.kind == ProcessCallKind::WaitForever ||
        call.kind == ProcessCallKind::Spawn) {
      order.push_back(call.kind);
    }
  }
  // The wait without limit stands between the kill and the next spawn, so two cores never run side
  // by side.
  EXPECT_EQ(order, (std::vector{ProcessCallKind::Spawn, ProcessCallKind::Terminate,
                                ProcessCallKind::WaitForever, ProcessCallKind::Spawn}));
  EXPECT_TRUE(processes_.hasEnded(500));
  EXPECT_EQ(slot_.lock().childPid(), 501U);
}

TEST_F(V1RoutesTest, SpawnFailureIsAnsweredLoggedAndLeavesTheSlotEmpty) {
  nextCore(500);
  ASSERT_EQ(text(routes_.start({"C:\\core.exe", ""})), "");
  // Queued after the first start has used its own result, so the failure meets the second start.
  processes_.queueSpawnFailure(
      Error{193, "%1 is not a valid Win32 application. (os error 193)", {}});
  const std::string answer = text(routes_.start({"C:\\core.exe", ""}));
  EXPECT_EQ(answer, "%1 is not a valid Win32 application. (os error 193)");
  EXPECT_EQ(logs(), std::vector<std::string>{answer});
  // The old core was ended before the new spawn was tried. It is not brought back, so a failed
  // start leaves no core at all.
  EXPECT_TRUE(processes_.hasEnded(500));
  EXPECT_FALSE(slot_.lock().hasChild());
}

// The first three flags set the scene for owner 42 and core 500; the last says whether both routes
// must then refuse.
struct OwnerGuardCase {
  const char* name;
  bool ownerAlive;          // the owner process exists with its start time
  bool ownerIndeterminate;  // opening the owner fails with access denied
  bool coreExited;          // the owned core has ended by itself
  bool refused;
};

class OwnerGuard : public V1RoutesTest, public ::testing::WithParamInterface<OwnerGuardCase> {};

TEST_P(OwnerGuard, GivesWayOnlyToALiveOwnerWithARunningCore) {
  const OwnerGuardCase c = GetParam();
  nextCore(500);
  ASSERT_EQ(text(routes_.start({"C:\\core.exe", ""})), "");
  // Set after the first start, which runs in a slot without an owner. The identity gets start time
  // 1500, equal to that of the running core.
  ownBy(42, 500);
  if (c.ownerAlive) liveOwner(42);
  if (c.ownerIndeterminate) {
    FakeProcessSpec spec;
    spec.pid = 42;
    spec.startTime = 77;
    // Access denied does not show that the owner is gone, so the guard treats it like a live
    // owner.
    spec.openError = testing::accessDeniedError();
    processes_.add(spec);
  }
  if (c.coreExited) processes_.end(500, 0);
  // Queued in each case; where the start is refused it stays unused and the slot keeps pid 500.
  nextCore(501);

  const std::string start = text(routes_.start({"C:\\core.exe", ""}));
  if (c.refused) {
    EXPECT_EQ(start, kOwnerGuardRefusalText);
    EXPECT_EQ(text(routes_.stop()), kOwnerGuardRefusalText);
    // Each refusal writes one line, in the order of the requests. The pid in it is the owner's,
    // not the core's.
    EXPECT_EQ(logs(),
              (std::vector<std::string>{"[ipc-out] [w4b] v1 /start refused: slot owned by session "
                                        "session-0123456789 (pid 42)",
                                        "[ipc-out] [w4b] v1 /stop refused: slot owned by session "
                                        "session-0123456789 (pid 42)"}));
    EXPECT_FALSE(processes_.hasEnded(500));
    EXPECT_EQ(slot_.lock().childPid(), 500U);
    EXPECT_TRUE(slot_.lock().owner().has_value());
  } else {
    EXPECT_EQ(start, "");
    EXPECT_TRUE(processes_.hasEnded(500));
    EXPECT_EQ(slot_.lock().childPid(), 501U);
    // The owner belonged to the replaced core and is dropped with it.
    EXPECT_FALSE(slot_.lock().owner().has_value());
    EXPECT_TRUE(logs().empty());
  }
}

// The last case shows that a live owner does not hold the slot once its core has ended; the first
// three vary the owner while the core runs.
INSTANTIATE_TEST_SUITE_P(
    Owners, OwnerGuard,
    ::testing::Values(OwnerGuardCase{"LiveOwnerRunningCore", true, false, false, true},
                      OwnerGuardCase{"IndeterminateOwnerRunningCore", false, true, false, true},
                      OwnerGuardCase{"GoneOwnerRunningCore", false, false, false, false},
                      OwnerGuardCase{"LiveOwnerExitedCore", true, false, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Stop is asked of an empty slot, of a running core and of the emptied slot again, with the same
// answer each time.
TEST_F(V1RoutesTest, StopEndsTheCoreAndASecondStopAnswersEmptyToo) {
  EXPECT_EQ(text(routes_.stop()), "");
  nextCore(500);
  ASSERT_EQ(text(routes_.start({"C:\\core.exe", ""})), "");
  ownBy(42, 500);  // an owner whose process is gone
  EXPECT_EQ(text(routes_.stop()), "");
  EXPECT_TRUE(processes_.hasEnded(500));
  EXPECT_FALSE(slot_.lock().hasChild());
  EXPECT_FALSE(slot_.lock().owner().has_value());
  EXPECT_EQ(text(routes_.stop()), "");
  // One kill for three stops: an empty slot leads to no process call of that kind.
  EXPECT_EQ(processes_.count(ProcessCallKind::Terminate), 1U);
}

}  // namespace
}  // namespace tavrune::hub
