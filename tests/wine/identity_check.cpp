// Process identity and verified termination with real processes under Wine: test cores started
// as the service starts them, named by pid, start time and path, and this program as a process
// that is not a core. Each core is ended and released when its check is done with it.
#include "identity_check.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "platform/win32/wide.h"
#include "service/owner/admitted_digest.h"
#include "service/owner/core_identity.h"
#include "service/owner/core_launch.h"
#include "service/owner/core_services.h"
#include "service/owner/core_termination.h"
#include "service/owner/digest.h"
#include "service/owner/process_identity.h"
#include "support/scoped_child.h"

namespace tavrune::winecheck {
namespace {

using namespace tavrune::owner;
using platform::ProcessExited;
using platform::ProcessRunning;
using platform::ProcessState;

// Starts real children from a copy of the test core and compares what processLiveness and
// terminateVerifiedCore answer for them with what each case expects. identityChecks resets the
// failure counter, makes the copy, resolves its final path and passes both spellings to
// IdentityChecks, whose run goes through the cases one after another. A typical case starts a
// child, puts its pid, start time and a chosen path into a CoreIdentity, asks about that identity
// and then polls the child itself to see whether it was touched. A failed check is printed and
// counted without stopping the run, and the count is the result.
constexpr std::chrono::seconds kBudget{5};
// Not a step list: the core writes its three start lines and runs until it is ended.
constexpr char kRunArg[] = "identity-check";
// The exit code expected of a child that was ended from outside, both by terminateVerifiedCore and
// by kill.
constexpr std::uint32_t kTerminatedExitCode = 1;
// Process ids are multiples of 4 far below this one.
constexpr std::uint32_t kMissingPid = 0xFFFFFFFCU;

// Shared by the free functions and the class, and set back to 0 by identityChecks, so a second
// call does not add to the first one's count.
int failures = 0;

// Counts and goes on: a caller that needs the checked value afterwards has to test it again and
// return by itself.
void check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::printf("FAILED: identity: %s\n", what.c_str());
}

void note(const std::string& what) {
  std::printf("note: identity: %s\n", what.c_str());
}

// Works byte by byte. The lambda takes an unsigned char because std::toupper is undefined for the
// negative values a plain char can hold.
std::string asciiUpper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::wstring wide(const std::string& s) {
  return platform::win32::toWide(s).value();
}

// 32768 wide characters hold the longest path Windows can give. The call returns the length
// without the terminating null, so the resize cuts the buffer to exactly the path.
std::string ownPath() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return platform::win32::toUtf8(buffer).value();
}

std::string wordOf(TerminationDisposition d) {
  return std::string(dispositionWireWord(d));
}

std::string livenessText(ProcessLiveness l) {
  switch (l) {
    case ProcessLiveness::Alive:
      return "Alive";
    case ProcessLiveness::Gone:
      return "Gone";
    case ProcessLiveness::Indeterminate:
      return "Indeterminate";
  }
  // Reached only by a value that matches none of the cases above.
  return "?";
}

// Tells three outcomes apart for the messages: the poll itself failed, the process ended with a
// code, or it still runs.
std::string stateText(const Result<ProcessState>& state) {
  if (!state.ok()) return "error " + state.error().text;
  if (const auto* exited = std::get_if<ProcessExited>(&*state)) {
    return "exited " + std::to_string(exited->code);
  }
  return "running";
}

// The log lines the services were given; nothing in these checks may log.
class LogCollector {
 public:
  // The returned function holds its own share of the state, so the lines and their mutex stay
  // valid even if a copy of it is called after the collector is gone. The lock allows calls from
  // several threads.
  LogWriter writer() {
    return [state = state_](std::string_view line) {
      const std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
    };
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    const std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The hashing threads are detached and use the service, so it lives as long as the process.
DigestService& realDigests() {
  static DigestService digests(platform::realSystem().files, platform::realSystem().threads,
                               platform::realSystem().clock);
  return digests;
}

using ::tavrune::testsupport::ScopedChild;

class IdentityChecks {
 public:
  IdentityChecks(std::string corePath, std::string coreCanonical)
      : corePath_(std::move(corePath)), coreCanonical_(std::move(coreCanonical)) {}

  void run(const std::string& workdir) {
    liveCoreIsAliveOnlyWithItsOwnStartTime();
    missingPidIsGoneAndNotFound();
    admittedCoreIsTerminatedUnderEverySpellingOfItsPath();
    identityNamingAnotherFileIsNotOurCore(workdir);
    differentProgramAtItsOwnPathIsNotOurCore();
    wrongStartTimeIsNotFoundAndTheCoreIsLeftAlone();
    endedCoreIsNotFound();
    // Read last, so that the check covers every case above.
    const auto logged = log_.lines();
    // The message is built even when the check passes, which is why front() is guarded against an
    // empty list here too.
    check(logged.empty(), "nothing is logged, yet " + std::to_string(logged.size()) +
                              " lines were, the first: " + (logged.empty() ? "" : logged.front()));
  }

 private:
  // A test core admitted by its digest and started from the held file; empty on failure.
  ScopedChild startTestCore(const std::string& what) {
    auto admission = admitExecutable(processes_, realDigests(), corePath_, admitted_);
    auto* admitted = std::get_if<AdmittedExecutable>(&admission);
    if (admitted == nullptr) {
      check(false, what + ": the test core is not admitted, its digest '" +
                       std::get<RefusedExecutable>(admission).actualDigest + "'");
      return {};
    }
    auto child = spawnCore(processes_, *admitted->executable, corePath_, kRunArg);
    if (!child.ok()) {
      check(false, what + ": spawnCore: " + child.error().text);
      return {};
    }
    return ScopedChild(std::move(child).value());
  }

  // Takes pid and start time from the child itself, but the path as the caller claims it,
  // unchecked. A case can therefore be wrong in the path alone. Gives nothing, after a counted
  // failure, when the start time cannot be read.
  static std::optional<CoreIdentity> identityOf(CoreChild& child, const std::string& path,
                                                const std::string& what) {
    const auto startTime = processStartTime(child.process());
    check(startTime.has_value(), what + ": the start time of the child is unreadable");
    if (!startTime) return std::nullopt;
    return CoreIdentity{child.pid(), *startTime, path};
  }

  // Makes the real call, so an identity that verifies costs the child its life. Cases follow it
  // with expectState, because the answer alone does not show what happened to the process.
  void expectDisposition(const CoreIdentity& identity, TerminationDisposition expected,
                         const std::string& what) {
    const TerminationDisposition actual = terminateVerifiedCore(services_, identity, kBudget);
    check(actual == expected, what + ": terminateVerifiedCore gave \"" + wordOf(actual) +
                                  "\", expected \"" + wordOf(expected) + "\" (pid " +
                                  std::to_string(identity.pid) + ", path " +
                                  identity.canonicalPath + ")");
  }

  // Asks through the child object and not by pid, which makes it a second witness beside the
  // verdict. The variants are equal only when they hold the same alternative with equal contents.
  static void expectState(CoreChild& child, const ProcessState& expected, const std::string& what) {
    const auto state = tryWait(child);
    check(state.ok() && *state == expected, what + ": the child's poll shows " + stateText(state));
  }

  // Uses only the pid of `identity`. The start time is passed separately, so that a case can ask
  // about a shifted one, and the path plays no part.
  void expectLiveness(const CoreIdentity& identity, std::uint64_t startTime,
                      ProcessLiveness expected, const std::string& what) {
    const ProcessLiveness actual = processLiveness(processes_, identity.pid, startTime);
    check(actual == expected, what + ": processLiveness gave " + livenessText(actual) +
                                  ", expected " + livenessText(expected));
  }

  void liveCoreIsAliveOnlyWithItsOwnStartTime() {
    const std::string what = "live core";
    auto core = startTestCore(what);
    if (!core) return;
    const auto identity = identityOf(*core, coreCanonical_, what);
    if (!identity) return;
    expectLiveness(*identity, identity->startTime, ProcessLiveness::Alive, what + ", own start");
    // The comparison is exact: for a start time S, both S + 1 and S - 1 must count as another
    // process. Any tolerance could take a later process that got the same pid for this one.
    expectLiveness(*identity, identity->startTime + 1, ProcessLiveness::Gone, what + ", start +1");
    expectLiveness(*identity, identity->startTime - 1, ProcessLiveness::Gone, what + ", start -1");
    // A second, independent handle with query access only must give the same start time, since an
    // identity is compared through handles other than the child's own.
    auto opened = processes_.open(identity->pid, platform::ProcessAccess::QueryLimitedInformation);
    check(opened.ok(), what + ": open: " + (opened.ok() ? "" : opened.error().text));
    if (opened.ok()) {
      const auto again = processStartTime(**opened);
      check(again == identity->startTime, what + ": opened afresh, another start time");
    }
    // None of the questions above may have ended the core.
    expectState(*core, ProcessRunning{}, what);
  }

  void missingPidIsGoneAndNotFound() {
    const std::string what = "pid that does not exist";
    // 0xFFFFFFFC is itself a multiple of 4, so it has the form of a real id. The start time 1 is
    // arbitrary, as there is no process to compare it with.
    const CoreIdentity identity{kMissingPid, 1, coreCanonical_};
    expectLiveness(identity, identity.startTime, ProcessLiveness::Gone, what);
    expectDisposition(identity, TerminationDisposition::NotFound, what);
  }

  // The path rule: every leading \\?\ goes and letter case does not count.
  void admittedCoreIsTerminatedUnderEverySpellingOfItsPath() {
    // For a core at C:\w\testcore.exe the last spelling is \\?\\\?\C:\W\TESTCORE.EXE; with both
    // prefixes removed and case ignored it is the same path again.
    const std::string prefix(kExtendedPathPrefix);
    const std::vector<std::pair<std::string, std::string>> spellings{
        {"the final path", coreCanonical_},
        {"the final path upper-cased", asciiUpper(coreCanonical_)},
        {"the path without the prefix", corePath_},
        {"the path with the prefix twice, upper-cased", prefix + asciiUpper(coreCanonical_)},
    };
    for (const auto& [label, path] : spellings) {
      const std::string what = "admitted core named by " + label;
      // A new core for each spelling, because the round before ended its own.
      auto core = startTestCore(what);
      // The failed start is already counted, and the other spellings are still worth trying.
      if (!core) continue;
      const auto identity = identityOf(*core, path, what);
      if (!identity) continue;
      expectDisposition(*identity, TerminationDisposition::Terminated, what);
      expectState(*core, ProcessExited{kTerminatedExitCode}, what);
    }
  }

  void identityNamingAnotherFileIsNotOurCore(const std::string& workdir) {
    auto& fs = platform::realSystem().files;
    // A byte-for-byte copy: the digest would pass, only the path tells it apart.
    const std::string copyDir = fs.join(workdir, "copy");
    const std::string copy = fs.join(copyDir, "testcore.exe");
    check(fs.createDirectories(copyDir).ok(), "createDirectories " + copyDir);
    check(::CopyFileW(wide(corePath_).c_str(), wide(copy).c_str(), FALSE) != 0,
          "copy the core to " + copy);
    const auto copyCanonical = processes_.finalPath(copy);
    check(copyCanonical.ok(), "finalPath of the copy");

    const std::string dir = corePath_.substr(0, corePath_.rfind('\\'));
    std::string slashed = corePath_;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a copy of the core elsewhere", copyCanonical.ok() ? *copyCanonical : copy},
        {"the same name in the parent directory",
         dir.substr(0, dir.rfind('\\')) + "\\testcore.exe"},
        {"a longer name", coreCanonical_ + ".old"},
        {"its directory", dir},
        // These name the very file, but the rule compares texts.
        {"the file spelled with a dot", dir + "\\.\\testcore.exe"},
        {"the file spelled with forward slashes", slashed},
    };
    const std::string what = "core named by another file";
    auto core = startTestCore(what);
    if (!core) return;
    for (const auto& [label, path] : cases) {
      const auto identity = identityOf(*core, path, label);
      if (!identity) continue;
      expectDisposition(*identity, TerminationDisposition::NotOurCore, label);
      expectState(*core, ProcessRunning{}, label);
      expectLiveness(*identity, identity->startTime, ProcessLiveness::Alive, label);
    }
  }

  void differentProgramAtItsOwnPathIsNotOurCore() {
    const std::string what = "this program, not a core";
    const std::string self = ownPath();
    auto held = processes_.holdExecutable(self);
    check(held.ok(), what + ": holdExecutable: " + (held.ok() ? "" : held.error().text));
    if (!held.ok()) return;
    auto spawned = processes_.spawn(**held, self, std::string(kIdentitySleeperArg));
    check(spawned.ok(), what + ": spawn: " + (spawned.ok() ? "" : spawned.error().text));
    if (!spawned.ok()) return;
    ScopedChild sleeper(
        CoreChild(std::move(spawned.value().process), std::move(spawned.value().standardError)));

    const auto image = sleeper->process().imagePath();
    check(image.ok() && *image == self,
          what + ": imagePath " + (image.ok() ? *image : image.error().text));
    if (!image.ok()) return;
    // The path rule holds; only the digest tells it from a core.
    const auto digest = fileDigest(platform::realSystem().files, *image);
    check(digest.has_value() && *digest != admitted_, what + ": its digest " +
                                                          digest.value_or("(unreadable)") +
                                                          " must differ from " + admitted_);

    const auto identity = identityOf(*sleeper, *image, what);
    if (!identity) return;
    expectDisposition(*identity, TerminationDisposition::NotOurCore, what);
    expectState(*sleeper, ProcessRunning{}, what);
    expectLiveness(*identity, identity->startTime, ProcessLiveness::Alive, what);
    check(kill(*sleeper).ok(), what + ": kill");
    const auto ended = sleeper->process().wait(kBudget);
    check(ended.ok() && *ended, what + ": it ends once killed");
  }

  void wrongStartTimeIsNotFoundAndTheCoreIsLeftAlone() {
    const std::string what = "core named with a wrong start time";
    auto core = startTestCore(what);
    if (!core) return;
    const auto identity = identityOf(*core, coreCanonical_, what);
    if (!identity) return;
    // A shifted start time must give NotFound and not NotOurCore: the pid is in use, but the
    // process that was named is taken to be gone, before its path or digest could matter.
    for (const std::uint64_t wrong : {identity->startTime + 1, identity->startTime - 1}) {
      // Changes a copy, as the true identity is needed again after the loop.
      CoreIdentity other = *identity;
      other.startTime = wrong;
      const std::string label = what + " (" + std::to_string(wrong) + ")";
      expectDisposition(other, TerminationDisposition::NotFound, label);
      expectState(*core, ProcessRunning{}, label);
    }
    expectLiveness(*identity, identity->startTime, ProcessLiveness::Alive, what);
  }

  // Killed and waited for, with the service's handle still open and then released.
  void endedCoreIsNotFound() {
    const std::string what = "killed and ended core";
    auto core = startTestCore(what);
    if (!core) return;
    const auto identity = identityOf(*core, coreCanonical_, what);
    if (!identity) return;
    // Killing only requests the end, so the wait has to come before the exit code is checked.
    check(kill(*core).ok(), what + ": kill");
    const auto ended = core->process().wait(kBudget);
    check(ended.ok() && *ended, what + ": it ends once killed");
    expectState(*core, ProcessExited{kTerminatedExitCode}, what);
    {
      // While a handle holds the ended process, the image path stays readable and the verification
      // passes; Windows then refuses TerminateProcess (NotFound once the end is seen), Wine
      // accepts it on an ended process (Terminated). Nothing else may come out.
      const TerminationDisposition held = terminateVerifiedCore(services_, *identity, kBudget);
      check(held == TerminationDisposition::NotFound || held == TerminationDisposition::Terminated,
            what + ", its handle still held: terminateVerifiedCore gave \"" + wordOf(held) + "\"");
      note(what + ", its handle still held: \"" + wordOf(held) + "\"");
      // Alive means here that the pid still names a process with this start time, not that it is
      // running: the open handle keeps the ended process, and so its id, in place.
      expectLiveness(*identity, identity->startTime, ProcessLiveness::Alive,
                     what + ", its handle still held");
      expectState(*core, ProcessExited{kTerminatedExitCode}, what + ", after that");
    }
    // Gives up the child, so `core` must not be used below. The identity holds its own values and
    // stays usable.
    core.endAndReap();
    // Wine 8.0 frees the process object about 500 ms after its last handle is closed, so the id
    // is polled until it stops naming the process.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Leaves on the first answer other than Alive, or after 10 seconds. It reports nothing itself:
    // if the time runs out, the check after it sees Alive in place of Gone and fails.
    while (processLiveness(processes_, identity->pid, identity->startTime) ==
               ProcessLiveness::Alive &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    expectLiveness(*identity, identity->startTime, ProcessLiveness::Gone, what + ", released");
    expectDisposition(*identity, TerminationDisposition::NotFound, what + ", released");
  }

  platform::ProcessServices& processes_ = platform::realSystem().processes;
  const std::string corePath_;
  const std::string coreCanonical_;
  LogCollector log_;
  std::string admitted_{admittedDigest()};
  CoreServices services_{.processes = processes_,
                         .clock = platform::realSystem().clock,
                         .threads = platform::realSystem().threads,
                         .log = log_.writer(),
                         .digests = realDigests(),
                         .admittedDigest = admitted_};
};

}  // namespace

int identityChecks(const std::string& workdir, const std::string& testcore) {
  failures = 0;
  auto& fs = platform::realSystem().files;
  const auto made = fs.createDirectories(workdir);
  check(made.ok(), "createDirectories " + workdir + ": " + (made.ok() ? "" : made.error().text));
  const std::string corePath = fs.join(workdir, "testcore.exe");
  if (::CopyFileW(wide(testcore).c_str(), wide(corePath).c_str(), FALSE) == 0) {
    check(false, "copy " + testcore + " to " + corePath + ": " + std::to_string(::GetLastError()));
    return failures;
  }
  const auto canonical = platform::realSystem().processes.finalPath(corePath);
  check(canonical.ok() && *canonical == std::string(kExtendedPathPrefix) + corePath,
        "finalPath of the core: " + (canonical.ok() ? *canonical : canonical.error().text));
  if (!canonical.ok()) return failures;
  note("the core runs from " + *canonical);
  IdentityChecks(corePath, *canonical).run(workdir);
  return failures;
}

int identitySleeper() {
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}

}  // namespace tavrune::winecheck
