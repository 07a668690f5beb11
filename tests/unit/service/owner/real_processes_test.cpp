// Process identity, verified termination and the confirmed kill over the system's own process
// services: real test cores (and, on Linux, a real program that is not a core), the system clock
// and threads, and a digest service that reads the real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "owner_test_support.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "service/owner/admitted_digest.h"
#include "service/owner/core_identity.h"
#include "service/owner/core_launch.h"
#include "service/owner/core_services.h"
#include "service/owner/core_termination.h"
#include "service/owner/digest.h"
#include "service/owner/process_identity.h"
#include "support/built_programs.h"
#include "support/scoped_child.h"

namespace tavrune::owner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous, so that sanitizer builds finish every step long before it runs out.
constexpr std::chrono::seconds kBudget{5};

const std::string kTestCore = tavrune::testsupport::kTestcoreBinary;
// Not a step list: the core writes its three start lines and runs until it is ended.
const std::string kRunArg = "real-processes-test";

#ifdef _WIN32
constexpr std::uint32_t kTerminatedExitCode = 1;
#else
constexpr std::uint32_t kTerminatedExitCode = 128 + 9;  // ended by SIGKILL
#endif

// The digest service's hashing threads are detached and use the service, so it lives as long as
// the test process.
DigestService& realDigests() {
  static DigestService digests(platform::realSystem().files, platform::realSystem().threads,
                               platform::realSystem().clock);
  return digests;
}

std::string asciiUpper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

using ::tavrune::testsupport::ScopedChild;

class RealProcessesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing here logs: every outcome is a value.
    EXPECT_EQ(log_.lines(), std::vector<std::string>{});
  }

  // A test core admitted by its digest and started from the held file; empty on failure.
  ScopedChild startTestCore() {
    auto admission = admitExecutable(processes_, realDigests(), kTestCore, admittedDigest());
    auto* admitted = std::get_if<AdmittedExecutable>(&admission);
    if (admitted == nullptr) {
      ADD_FAILURE() << "test core not admitted, digest '"
                    << std::get<RefusedExecutable>(admission).actualDigest << "'";
      return {};
    }
    auto child = spawnCore(processes_, *admitted->executable, kTestCore, kRunArg);
    if (!child) {
      ADD_FAILURE() << "spawn failed: " << child.error().fullText();
      return {};
    }
    return ScopedChild(std::move(child).value());
  }

  // `child` named as a core is: its id, its start time and `canonicalPath`.
  static CoreIdentity identityOf(CoreChild& child, const std::string& canonicalPath) {
    const auto startTime = processStartTime(child.process());
    EXPECT_TRUE(startTime.has_value());
    return CoreIdentity{child.pid(), startTime.value_or(0), canonicalPath};
  }

  void expectDisposition(const CoreIdentity& identity, TerminationDisposition expected) {
    const TerminationDisposition actual = terminateVerifiedCore(services_, identity, kBudget);
    EXPECT_EQ(actual, expected) << "got \"" << dispositionWireWord(actual) << "\"";
  }

  static void expectRunning(CoreChild& child) {
    const auto state = tryWait(child);
    ASSERT_TRUE(state) << state.error().fullText();
    EXPECT_EQ(state.value(), platform::ProcessState{platform::ProcessRunning{}});
  }

  static void expectTerminated(CoreChild& child) {
    const auto state = tryWait(child);
    ASSERT_TRUE(state) << state.error().fullText();
    EXPECT_EQ(state.value(), platform::ProcessState{platform::ProcessExited{kTerminatedExitCode}});
  }

  platform::ProcessServices& processes_ = platform::realSystem().processes;
  const fs::path coreCanonical_ = fs::canonical(kTestCore);
  testsupport::RecordingLog log_;
  std::string admitted_{admittedDigest()};
  CoreServices services_{.processes = processes_,
                         .clock = platform::realSystem().clock,
                         .threads = platform::realSystem().threads,
                         .log = log_.writer(),
                         .digests = realDigests(),
                         .admittedDigest = admitted_};
};

TEST_F(RealProcessesTest, LiveCoreIsAliveOnlyWithItsOwnStartTime) {
  auto core = startTestCore();
  ASSERT_TRUE(core);
  const CoreIdentity identity = identityOf(*core, coreCanonical_.string());

  EXPECT_EQ(processLiveness(processes_, identity.pid, identity.startTime), ProcessLiveness::Alive);
  EXPECT_EQ(processLiveness(processes_, identity.pid, identity.startTime + 1),
            ProcessLiveness::Gone);
  EXPECT_EQ(processLiveness(processes_, identity.pid, identity.startTime - 1),
            ProcessLiveness::Gone);
  // Opened afresh, the process reports the start time its child handle reported.
  auto opened = processes_.open(identity.pid, platform::ProcessAccess::QueryLimitedInformation);
  ASSERT_TRUE(opened) << opened.error().fullText();
  EXPECT_EQ(processStartTime(*opened.value()), identity.startTime);
  expectRunning(*core);
}

TEST_F(RealProcessesTest, ReapedCoreIsGoneAndNotFound) {
  auto core = startTestCore();
  ASSERT_TRUE(core);
  const CoreIdentity identity = identityOf(*core, coreCanonical_.string());
  core.endAndReap();

  EXPECT_EQ(processLiveness(processes_, identity.pid, identity.startTime), ProcessLiveness::Gone);
  expectDisposition(identity, TerminationDisposition::NotFound);
}

TEST_F(RealProcessesTest, WrongStartTimeIsNotFoundAndTheProcessIsLeftAlone) {
  auto core = startTestCore();
  ASSERT_TRUE(core);
  CoreIdentity identity = identityOf(*core, coreCanonical_.string());
  identity.startTime += 1;

  expectDisposition(identity, TerminationDisposition::NotFound);
  expectRunning(*core);
}

TEST_F(RealProcessesTest, AdmittedCoreIsTerminatedAndReallyEnds) {
  auto core = startTestCore();
  ASSERT_TRUE(core);
  const CoreIdentity identity = identityOf(*core, coreCanonical_.string());

  expectDisposition(identity, TerminationDisposition::Terminated);
  expectTerminated(*core);
  // Reaped by the poll above: the id no longer names it.
  EXPECT_EQ(processLiveness(processes_, identity.pid, identity.startTime), ProcessLiveness::Gone);
}

TEST_F(RealProcessesTest, IdentityNamingAnotherFileIsNotOurCoreAndLeavesTheCoreRunning) {
  auto core = startTestCore();
  ASSERT_TRUE(core);
  const fs::path dir = coreCanonical_.parent_path();
  const std::string name = coreCanonical_.filename().string();
  struct Case {
    std::string label;
    std::string canonicalPath;
  };
  std::vector<Case> cases{
      {"SameNameInTheParentDirectory", (dir.parent_path() / name).string()},
      {"LongerName", coreCanonical_.string() + ".old"},
      {"ItsDirectory", dir.string()},
      // Names the very file, but the rule compares texts: the spelling differs.
      {"SameFileSpelledOtherwise", dir.string() + "/./" + name},
  };
#ifdef __linux__
  cases.push_back({"AnotherProgram", fs::canonical("/usr/bin/sleep").string()});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.canonicalPath);
    const CoreIdentity identity = identityOf(*core, c.canonicalPath);
    expectDisposition(identity, TerminationDisposition::NotOurCore);
    expectRunning(*core);
  }
}

TEST_F(RealProcessesTest, ExtendedPrefixAndLetterCaseStillMatch) {
  const std::string path = coreCanonical_.string();
  EXPECT_TRUE(pathsMatch(std::string(kExtendedPathPrefix) + asciiUpper(path), path));
  EXPECT_TRUE(pathsMatch(path, std::string(kExtendedPathPrefix) + asciiUpper(path)));
}

#ifdef __linux__
TEST_F(RealProcessesTest, UpperCasedExtendedPathIsTheSameExecutableOnACaseSensitiveFileSystem) {
  const std::string upper = asciiUpper(coreCanonical_.string());
  ASSERT_NE(upper, coreCanonical_.string());
  // No file has that name here: the match below is the path rule's, not the file system's.
  ASSERT_FALSE(fs::exists(upper));

  auto core = startTestCore();
  ASSERT_TRUE(core);
  const CoreIdentity identity = identityOf(*core, std::string(kExtendedPathPrefix) + upper);
  expectDisposition(identity, TerminationDisposition::Terminated);
  expectTerminated(*core);
}

TEST_F(RealProcessesTest, DifferentProgramAtItsOwnPathIsNotOurCoreAndLeftRunning) {
  auto held = processes_.holdExecutable("/usr/bin/sleep");
  ASSERT_TRUE(held) << held.error().fullText();
  auto spawned = processes_.spawn(*held.value(), "/usr/bin/sleep", "600");
  ASSERT_TRUE(spawned) << spawned.error().fullText();
  ScopedChild sleeper(
      CoreChild(std::move(spawned.value().process), std::move(spawned.value().standardError)));

  const auto image = sleeper->process().imagePath();
  ASSERT_TRUE(image) << image.error().fullText();
  ASSERT_EQ(image.value(), fs::canonical("/usr/bin/sleep").string());
  // The path rule holds; only the digest tells it from a core.
  const auto digest = fileDigest(platform::realSystem().files, image.value());
  ASSERT_TRUE(digest.has_value());
  ASSERT_NE(*digest, admittedDigest());

  const CoreIdentity identity = identityOf(*sleeper, image.value());
  expectDisposition(identity, TerminationDisposition::NotOurCore);
  expectRunning(*sleeper);
  EXPECT_EQ(processLiveness(processes_, identity.pid, identity.startTime), ProcessLiveness::Alive);
}
#endif

TEST_F(RealProcessesTest, KillAndConfirmEndsARunningChildWithinTwoSeconds) {
  auto core = startTestCore();
  ASSERT_TRUE(core);
  const TerminationRecord record = killAndConfirm(platform::realSystem().clock, *core, 2s);
  EXPECT_EQ(record, (TerminationRecord{Accepted{}, ConfirmedExit{}, 2000}))
      << terminationRecordJson(record).dump();
  // The exit was observed by the poll, which also reaped the child.
  expectTerminated(*core);
}

// The real clock, counting the sleeps asked of it.
class SleepCountingClock final : public platform::Clock {
 public:
  platform::SystemTime systemNow() const override { return real_.systemNow(); }
  platform::MonotonicTime monotonicNow() const override { return real_.monotonicNow(); }
  void sleepUntil(platform::MonotonicTime deadline) const override {
    ++sleeps_;
    real_.sleepUntil(deadline);
  }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::MonotonicTime deadline,
                 const std::function<bool()>& ready) const override {
    return real_.waitUntil(cv, lock, deadline, ready);
  }
  [[nodiscard]] int sleeps() const { return sleeps_; }

 private:
  const platform::Clock& real_ = platform::realSystem().clock;
  mutable std::atomic<int> sleeps_{0};
};

TEST_F(RealProcessesTest, KillAndConfirmWaitsForTheChildsEndInsteadOfSleeping) {
  auto core = startTestCore();
  ASSERT_TRUE(core);
  const SleepCountingClock clock;
  const TerminationRecord record = killAndConfirm(clock, *core, 2s);
  EXPECT_EQ(record, (TerminationRecord{Accepted{}, ConfirmedExit{}, 2000}))
      << terminationRecordJson(record).dump();
  EXPECT_EQ(clock.sleeps(), 0);
  expectTerminated(*core);
}

TEST_F(RealProcessesTest, KillAndConfirmBelowTheMinimumBudgetLeavesTheChildRunning) {
  auto core = startTestCore();
  ASSERT_TRUE(core);
  const TerminationRecord record = killAndConfirm(platform::realSystem().clock, *core, 19ms);
  EXPECT_EQ(record, (TerminationRecord{NotAttemptedBudget{}, NotObserved{}, 19}))
      << terminationRecordJson(record).dump();
  expectRunning(*core);
}

}  // namespace
}  // namespace tavrune::owner
