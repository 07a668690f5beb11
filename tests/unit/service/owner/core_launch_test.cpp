#include "service/owner/core_launch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_processes.h"
#include "fakes/scripted_reads.h"
#include "owner_test_support.h"

namespace tavrune::owner {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::FakeProcessSpec;
using testing::OnTerminate;
using testing::ProcessCallKind;
using testsupport::kAdmitted;
using testsupport::kAdmittedContents;
using testsupport::RecordingLog;

const std::string kCorePath = R"(C:\Tavrune\core.exe)";
// What admission reports for a file with no bytes. It is a real digest, unlike the empty text
// given for a file that could not be read.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// --- Admission and spawn ---

class CoreSpawnTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  testing::FakeProcesses processes_{clock_};
  testing::FakeFileSystem files_;
  testing::FakeThreads threads_{testing::FakeThreads::Mode::Inline};
  DigestService digests_{files_, threads_, clock_};
};

TEST_F(CoreSpawnTest, AdmittedExecutableIsHeldAndSpawnedFromTheSameHandle) {
  processes_.addExecutable(kCorePath, kAdmittedContents);
  processes_.queueSpawn({.pid = 31});
  auto admission = admitExecutable(processes_, digests_, kCorePath, kAdmitted);
  auto* admitted = std::get_if<AdmittedExecutable>(&admission);
  ASSERT_NE(admitted, nullptr);
  auto child = spawnCore(processes_, *admitted->executable, kCorePath, "two words");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->pid(), 31u);
  EXPECT_TRUE(child->hasStandardError());
  EXPECT_EQ(processes_.count(ProcessCallKind::HoldExecutable), 1u);
  const auto spawns = processes_.calls(ProcessCallKind::Spawn);
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0].path, kCorePath);
  EXPECT_EQ(spawns[0].arg, "two words");
}

TEST_F(CoreSpawnTest, EmptyArgumentIsPassedAsOneArgument) {
  processes_.addExecutable(kCorePath, kAdmittedContents);
  processes_.queueSpawn({.pid = 31});
  // Held directly, without admission: spawnCore() is given no digest and does not decide what may
  // run.
  auto held = processes_.holdExecutable(kCorePath);
  ASSERT_TRUE(spawnCore(processes_, *held.value(), kCorePath, ""));
  EXPECT_EQ(processes_.calls(ProcessCallKind::Spawn).at(0).arg, "");
}

TEST_F(CoreSpawnTest, OtherExecutableIsRefusedWithItsDigest) {
  processes_.addExecutable(kCorePath, "");
  const auto admission = admitExecutable(processes_, digests_, kCorePath, kAdmitted);
  ASSERT_TRUE(std::holds_alternative<RefusedExecutable>(admission));
  EXPECT_EQ(std::get<RefusedExecutable>(admission).actualDigest, kEmptyDigest);
}

TEST_F(CoreSpawnTest, UnreadableExecutableIsRefusedWithAnEmptyDigest) {
  processes_.addExecutable(R"(C:\broken.exe)", kAdmittedContents, testing::otherProcessError());
  for (const std::string& path :
       {std::string(R"(C:\missing.exe)"), std::string(R"(C:\broken.exe)")}) {
    const auto admission = admitExecutable(processes_, digests_, path, kAdmitted);
    ASSERT_TRUE(std::holds_alternative<RefusedExecutable>(admission)) << path;
    EXPECT_EQ(std::get<RefusedExecutable>(admission).actualDigest, "") << path;
  }
}

// Both code and text must come through unchanged, since callers show the text to the user of the
// route.
TEST_F(CoreSpawnTest, SpawnFailureIsThePlatformError) {
  processes_.addExecutable(kCorePath, kAdmittedContents);
  processes_.queueSpawnFailure(testing::accessDeniedError());
  auto held = processes_.holdExecutable(kCorePath);
  const auto child = spawnCore(processes_, *held.value(), kCorePath, "x");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, testing::accessDeniedError().code);
  EXPECT_EQ(child.error().text, testing::accessDeniedError().text);
}

// --- The standard-error mirror ---

// Hands out the scripted chunks in turn (each at most as large as the buffer asked for), then
// end of stream; records the buffer sizes it was asked to fill.
class ScriptedReader final : public platform::ReadFile {
 public:
  explicit ScriptedReader(std::vector<Result<std::string>> reads) : reads_(std::move(reads)) {}

  // The size is noted before the read, so reads that fail or meet the end of the stream are
  // counted as well.
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    sizes.push_back(buffer.size());
    return reads_.read(buffer);
  }

  std::vector<std::size_t> sizes;
  // False after a mirror has returned means that it stopped before using up the script.
  [[nodiscard]] bool exhausted() const { return reads_.exhausted(); }

 private:
  testing::ScriptedReads reads_;
};

// Gives the tables one spelling for a successful read, next to the entries that hold an error.
Result<std::string> chunk(std::string text) {
  return text;
}

// The reads are split just as the mirror will receive them; lines is what must reach the log, in
// order.
struct MirrorCase {
  const char* name;
  std::vector<Result<std::string>> reads;
  std::vector<std::string> lines;
};

class MirrorTest : public ::testing::TestWithParam<MirrorCase> {};

// The mirror runs on the test's own thread here, so the log is complete when the call returns.
TEST_P(MirrorTest, LogsEachLineWithoutItsTerminator) {
  ScriptedReader reader(GetParam().reads);
  RecordingLog log;
  mirrorStandardError(reader, log.writer());
  EXPECT_EQ(log.lines(), GetParam().lines);
}

// Longer than the 8192-byte read buffer, so such a line has to be put together from several reads.
const std::string kLong(10000, 'x');

// A carriage return is dropped just when a line feed follows it, even if that comes with the next
// read; elsewhere it belongs to the line. UTF-8 is checked on the whole line, so C3 and A9 may
// arrive apart. A line that is not UTF-8 ends the mirror, and later good lines are lost. What
// remains without a line break is logged at the end of the stream but dropped after a read error,
// so "tw" never appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorTest,
    ::testing::Values(
        MirrorCase{"CrLfAndFinalLineWithoutBreak", {chunk("abc\r\ndef")}, {"abc", "def"}},
        MirrorCase{"ReadsSplitAtOddPlaces",
                   {chunk("a"), chunk("bc\r"), chunk("\nd"), chunk("ef\n")},
                   {"abc", "def"}},
        MirrorCase{"EmptyLinesAreLines", {chunk("x\n\n\r\ny\n")}, {"x", "", "", "y"}},
        MirrorCase{"CarriageReturnInsideALineStays", {chunk("a\rb\n")}, {"a\rb"}},
        MirrorCase{"FinalCarriageReturnWithoutLineFeedStays", {chunk("abc\r")}, {"abc\r"}},
        MirrorCase{"MultiByteCharacterSplitAcrossReads",
                   {chunk("\xC3"), chunk("\xA9t\xC3\xA9\n")},
                   {"\xC3\xA9t\xC3\xA9"}},
        MirrorCase{"NonUtf8LineStopsTheMirror",
                   {chunk("ok\nb\xFF"
                          "ad\nnext\n")},
                   {"ok"}},
        MirrorCase{"NonUtf8FinalLineIsNotLogged", {chunk("ok\n\xC3")}, {"ok"}},
        MirrorCase{
            "ReadErrorStopsAndDropsThePartialLine",
            {chunk("one\ntw"), Result<std::string>(testing::otherProcessError()), chunk("o\n")},
            {"one"}},
        MirrorCase{"EmptyStream", {}, {}},
        MirrorCase{"LineLongerThanTheBuffer", {chunk(kLong + "\nend")}, {kLong, "end"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The first chunk has 10001 bytes and takes two reads, 8192 and then 1809. The third read brings
// the bad line, and the mirror stops with the last chunk unread.
TEST(MirrorReads, UseAnEightKilobyteBufferAndStopAtTheFirstBadLine) {
  ScriptedReader reader({chunk(kLong + "\n"), chunk("\xFF\n"), chunk("never read\n")});
  RecordingLog log;
  mirrorStandardError(reader, log.writer());
  EXPECT_EQ(reader.sizes, (std::vector<std::size_t>{8192, 8192, 8192}));
  EXPECT_FALSE(reader.exhausted());
}

class StartMirrorTest : public ::testing::Test {
 protected:
  // Mirror threads use the fakes: they end before the fakes do.
  ~StartMirrorTest() override { threads_.joinAll(); }
  // Uses spawnCore() and not launchCore(), which would start a mirror itself and leave no reader
  // for the test.
  CoreChild spawnWithStandardError(std::vector<Result<std::string>> reads) {
    world_.processes.addExecutable("/core", kAdmittedContents);
    world_.processes.queueSpawn({.pid = 77, .standardErrorReads = std::move(reads)});
    auto held = world_.processes.holdExecutable("/core");
    auto child = spawnCore(world_.processes, *held.value(), "/core", "run");
    return std::move(child).value();
  }

  // Declared first because world_ is built on it.
  testing::FakeThreads threads_;
  testsupport::OwnerWorld world_{threads_};
};

TEST_F(StartMirrorTest, MirrorsOnANamedThreadAndTakesTheReader) {
  CoreChild child = spawnWithStandardError({chunk("abc\r\nde"), chunk("f")});
  ASSERT_TRUE(child.hasStandardError());
  startStderrMirror(world_.threads, world_.services.log, child);
  // The reader has gone to the thread, so the second call below finds none and starts nothing; one
  // thread name at the end confirms it.
  EXPECT_FALSE(child.hasStandardError());
  startStderrMirror(world_.threads, world_.services.log, child);  // nothing left to mirror
  // The lines are written on the mirror thread, so the log is complete just after the join.
  threads_.joinAll();
  EXPECT_EQ(threads_.names(), std::vector<std::string>{"core-stderr-mirror"});
  EXPECT_EQ(world_.log.lines(), (std::vector<std::string>{"abc", "def"}));
}

// A mirror that cannot start is no reason to fail the launch: the call returns nothing, and the
// loss is told in the log.
TEST_F(StartMirrorTest, ThreadThatCannotStartIsLoggedOnce) {
  CoreChild child = spawnWithStandardError({chunk("lost\n")});
  threads_.failLaunches(testing::FakeThreads::resourceExhausted());
  startStderrMirror(world_.threads, world_.services.log, child);
  // The reader is given up even though no thread took it, so a later call would not try again and
  // "lost" is never logged.
  EXPECT_FALSE(child.hasStandardError());
  EXPECT_EQ(world_.log.lines(),
            std::vector<std::string>{"[ipc-out] [w4b] core stderr mirror thread could not be "
                                     "created; core diagnostics will be missing for this launch"});
}

// --- The launches ---

constexpr std::uint32_t kOwnerPid = 10;
// Pid and start time together name a process, because a pid can be given to another process later.
constexpr std::uint64_t kOwnerStart = 133000000000000000ULL;
constexpr std::uint32_t kCorePid = 3131;
constexpr std::uint64_t kCoreStart = 133000000123456789ULL;
// Differs from kCorePath on purpose, so a test can tell whether the spawn path or the canonical
// path ended up in the identity.
const std::string kCanonical = R"(\\?\C:\Tavrune\core.exe)";

class LaunchTest : public ::testing::Test {
 protected:
  // Mirror threads use the fakes: they end before the fakes do.
  ~LaunchTest() override { threads_.joinAll(); }
  LaunchTest() {
    // The requester is alive by default; tests that need it otherwise replace or remove this
    // entry.
    world_.processes.add({.pid = kOwnerPid, .startTime = kOwnerStart});
    world_.processes.addExecutable(kCorePath, kAdmittedContents);
    // Held once for the whole test, as launches take an executable that is already held and do not
    // open it by path.
    held_ = std::move(world_.processes.holdExecutable(kCorePath)).value();
  }

  // The deadline is a point on the monotonic clock, set from the moment of the call, so zero or a
  // negative timeLeft gives one that has passed. Another ownerStart stands for a requester whose
  // pid now belongs to a different process.
  LaunchOutcome launch(nanoseconds timeLeft, std::uint64_t ownerStart = kOwnerStart) {
    return launchOwnedCore(world_.services, *held_,
                           LaunchRequest{.owner = {kOwnerPid, ownerStart},
                                         .deadline = world_.clock.monotonicNow() + timeLeft,
                                         .path = kCorePath,
                                         .arg = "--config x",
                                         .canonicalPath = kCanonical});
  }
  std::size_t spawns() const { return world_.processes.count(ProcessCallKind::Spawn); }
  // One spawn of the core with "--config x", whose "ready" line the one mirror thread logged.
  void expectOneSpawnMirrored() {
    // Without the join the "ready" line might not be in the log yet.
    threads_.joinAll();
    EXPECT_EQ(threads_.names(), std::vector<std::string>{"core-stderr-mirror"});
    EXPECT_EQ(world_.log.lines(), std::vector<std::string>{"ready"});
    const auto spawnCalls = world_.processes.calls(ProcessCallKind::Spawn);
    ASSERT_EQ(spawnCalls.size(), 1u);
    EXPECT_EQ(spawnCalls[0].path, kCorePath);
    EXPECT_EQ(spawnCalls[0].arg, "--config x");
  }
  // "(launched)" stands for every outcome other than NotLaunched, including the two where the core
  // could not be named, so it is meant for messages and for refused launches.
  static std::string detail(const LaunchOutcome& outcome) {
    const auto* notLaunched = std::get_if<NotLaunched>(&outcome);
    return notLaunched ? notLaunched->detail : "(launched)";
  }

  testing::FakeThreads threads_;
  testsupport::OwnerWorld world_{threads_};
  // Comes after world_ so that it is released before the fake that issued it.
  std::unique_ptr<platform::HeldExecutable> held_;
};

TEST_F(LaunchTest, V1LaunchStartsTheMirrorOnTheNewChild) {
  world_.processes.queueSpawn(
      {.pid = kCorePid, .startTime = kCoreStart, .standardErrorReads = {std::string("ready\n")}});
  auto child = launchCore(world_.services, *held_, kCorePath, "--config x");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->pid(), kCorePid);
  // The mirror has taken the reader, unlike after a plain spawnCore().
  EXPECT_FALSE(child->hasStandardError());
  expectOneSpawnMirrored();
}

// The mirror is started after the spawn has succeeded, so a failure leaves neither a thread nor a
// log line.
TEST_F(LaunchTest, V1LaunchThatCannotSpawnIsThePlatformErrorWithoutAMirror) {
  world_.processes.queueSpawnFailure(testing::accessDeniedError());
  const auto child = launchCore(world_.services, *held_, kCorePath, "x");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, testing::accessDeniedError().code);
  EXPECT_EQ(child.error().text, testing::accessDeniedError().text);
  EXPECT_TRUE(threads_.names().empty());
  EXPECT_TRUE(world_.log.lines().empty());
}

TEST_F(LaunchTest, LaunchedCoreIsNamedAndMirrored) {
  world_.processes.queueSpawn(
      {.pid = kCorePid, .startTime = kCoreStart, .standardErrorReads = {std::string("ready\n")}});
  LaunchOutcome outcome = launch(2400ms);
  auto* launched = std::get_if<Launched>(&outcome);
  ASSERT_NE(launched, nullptr);
  // The pid and start time come from the new process, the path from the request.
  EXPECT_EQ(launched->identity, (CoreIdentity{kCorePid, kCoreStart, kCanonical}));
  EXPECT_EQ(launched->child.pid(), kCorePid);
  EXPECT_FALSE(launched->child.hasStandardError());
  expectOneSpawnMirrored();
}

TEST_F(LaunchTest, RequesterThatIsNotAliveGetsNoProcess) {
  // A spawn stands ready, so a count of zero at the end is due to the check on the requester and
  // not to a lack of processes.
  world_.processes.queueSpawn({.pid = kCorePid, .startTime = kCoreStart});
  // Another process now has the requester's id.
  EXPECT_EQ(detail(launch(2400ms, kOwnerStart + 1)), "requesterExitedBeforeSpawn");
  // A requester that cannot be examined is not known to be alive either.
  world_.processes.add(
      {.pid = kOwnerPid, .startTime = kOwnerStart, .openError = testing::accessDeniedError()});
  EXPECT_EQ(detail(launch(2400ms)), "requesterExitedBeforeSpawn");
  // Now the pid is not known at all, the third way in which a requester can fail to be alive.
  world_.processes.remove(kOwnerPid);
  EXPECT_EQ(detail(launch(2400ms)), "requesterExitedBeforeSpawn");
  EXPECT_EQ(spawns(), 0u);
}

TEST_F(LaunchTest, PassedDeadlineGetsNoProcess) {
  world_.processes.queueSpawn({.pid = kCorePid, .startTime = kCoreStart});
  // No time left counts as passed: the deadline is not met by a launch that begins exactly on it.
  EXPECT_EQ(detail(launch(0ns)), "deadlineExceededBeforeSpawn");
  EXPECT_EQ(detail(launch(-1ms)), "deadlineExceededBeforeSpawn");
  EXPECT_EQ(spawns(), 0u);
}

TEST_F(LaunchTest, SpawnFailureCarriesThePlatformText) {
  world_.processes.queueSpawnFailure(testing::fileNotFoundError());
  // Here the detail is the platform's own text, while the two refusals before a spawn use fixed
  // words.
  EXPECT_EQ(detail(launch(2400ms)), testing::fileNotFoundError().text);
  EXPECT_TRUE(threads_.names().empty());
}

// The time to end an unnamed core follows the time left before the deadline, held between 300 and
// 1500 ms.
struct UnnamedCase {
  const char* name;
  nanoseconds timeLeft;
  // In milliseconds, as the termination record gives it.
  std::uint64_t effectiveBudget;
};

class UnnamedCoreTest : public LaunchTest, public ::testing::WithParamInterface<UnnamedCase> {};

// The creation time cannot be read, so the core has no identity and must not be kept as a launched
// one. It is killed, and its confirmed end means that no child is handed back.
TEST_P(UnnamedCoreTest, CoreThatEndsIsReleasedAsGone) {
  world_.processes.queueSpawn({.pid = kCorePid, .creationTimeError = testing::accessDeniedError()});
  const LaunchOutcome outcome = launch(GetParam().timeLeft);
  const auto* gone = std::get_if<IdentityUnavailableGone>(&outcome);
  ASSERT_NE(gone, nullptr) << detail(outcome);
  EXPECT_EQ(gone->record,
            (TerminationRecord{Accepted{}, ConfirmedExit{}, GetParam().effectiveBudget}));
  EXPECT_TRUE(world_.processes.hasEnded(kCorePid));
  EXPECT_TRUE(threads_.names().empty());
}

// The kill is accepted but the core runs on, so the outcome carries the child as well; dropping it
// would lose the handle to a process that is still running.
TEST_P(UnnamedCoreTest, CoreThatKeepsRunningIsHandedBack) {
  world_.processes.queueSpawn({.pid = kCorePid,
                               .creationTimeError = testing::accessDeniedError(),
                               .onTerminate = OnTerminate::Ignored});
  LaunchOutcome outcome = launch(GetParam().timeLeft);
  auto* running = std::get_if<IdentityUnavailableRunning>(&outcome);
  ASSERT_NE(running, nullptr) << detail(outcome);
  EXPECT_EQ(running->record,
            (TerminationRecord{Accepted{}, WaitTimeout{}, GetParam().effectiveBudget}));
  EXPECT_EQ(running->child.pid(), kCorePid);
  // No mirror: the reader is still with the child.
  EXPECT_TRUE(running->child.hasStandardError());
  EXPECT_TRUE(threads_.names().empty());
  const auto polls = world_.processes.times(ProcessCallKind::Poll);
  ASSERT_FALSE(polls.empty());
  // Each budget is a multiple of 20 ms, so the last poll falls exactly on the deadline: 300 ms
  // gives polls from 0 to 300.
  EXPECT_EQ(polls.back() - polls.front(), std::chrono::milliseconds(GetParam().effectiveBudget));
  for (std::size_t i = 1; i < polls.size(); ++i)
    EXPECT_EQ(polls[i] - polls[i - 1], 20ms);
}

// 100 ms is raised to 300, 700 ms is used as it is and 2400 ms is cut to 1500. The floor means
// that ending a core may run past the requester's deadline.
INSTANTIATE_TEST_SUITE_P(Cases, UnnamedCoreTest,
                         ::testing::Values(UnnamedCase{"ShortTimeLeftGetsTheFloor", 100ms, 300},
                                           UnnamedCase{"TimeLeftInBetween", 700ms, 700},
                                           UnnamedCase{"LongTimeLeftGetsTheCap", 2400ms, 1500}),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace tavrune::owner
