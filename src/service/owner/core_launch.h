#pragma once
// The core's launch: the admission of an executable, the spawn of the core from it, the child the
// service then holds, and the mirror of the child's standard error into the log.
//
// The executable that runs is the file whose digest was checked: admission holds the file open
// (it cannot be changed or replaced while held, see platform::HeldExecutable), hashes what it
// reads through that very handle and hands back only an admitted file, still held. A caller that
// computes the digest another way (the owner routes' budgeted digest) holds the executable with
// ProcessServices::holdExecutable before the digest is computed and passes that same held
// executable to the launch.
//
// Thread safety: admission and spawn may be called from any thread; a held executable and a
// CoreChild are used by one thread at a time (a child by its holder, under the core slot lock).
// The launches block the calling thread; callers hold the core slot lock. The mirror thread
// touches only its reader and `log`, which must be callable from any thread for as long as the
// thread may run (until the core's standard error ends).
//
// Misuse: launching from an executable that was opened after its digest was checked; ending a
// core by destroying its CoreChild (that only closes handles, core_termination.h ends it).
//
// Example (the v1 routes):
//
//   auto admission =
//       admitExecutable(services.processes, services.digests, path, services.admittedDigest);
//   if (auto* ok = std::get_if<AdmittedExecutable>(&admission)) {
//     TAVRUNE_ASSIGN_OR_RETURN(CoreChild child, launchCore(services, *ok->executable, path, arg));
//   }

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/result.h"
#include "platform/threads.h"
#include "service/owner/core_identity.h"
#include "service/owner/core_services.h"
#include "service/owner/core_termination.h"
#include "service/owner/digest.h"
#include "service/owner/process_identity.h"

namespace tavrune::owner {

// --- Admission ---

// An executable whose digest equals the admitted digest, held open since it was read.
struct AdmittedExecutable {
  std::unique_ptr<platform::HeldExecutable> executable;
};
// An executable that is not admitted: the digest that was computed, or the empty text when the
// file could not be opened or read, or when ordinary users may not read it (the service reads
// with its own rights, and tells nobody the digest of a file they could not read themselves).
struct RefusedExecutable {
  std::string actualDigest;
};
// An executable that lies where others can change it: `folder` is the first such place, or the
// path as given when it is not a path on the machine's own disks.
struct UntrustedExecutable {
  std::string folder;
};
using ExecutableAdmission =
    std::variant<AdmittedExecutable, RefusedExecutable, UntrustedExecutable>;

// How long admission waits for the digest (the admitted core takes tens of milliseconds).
inline constexpr std::chrono::seconds kAdmissionDigestBudget{5};

// Refuses the file unopened when it is not on the machine's own disks or lies where others than
// the trusted accounts can change it or what it loads (`UntrustedExecutable`, the place named by
// platform::untrustedFolderOf). Otherwise the digest service hashes it through the held handle
// (DigestService::digestHeldWithin, shared with every caller hashing the same file); a file not
// hashed within kAdmissionDigestBudget is refused as one that could not be read.
[[nodiscard]] ExecutableAdmission admitExecutable(platform::ProcessServices& processes,
                                                  DigestService& digests, const std::string& path,
                                                  std::string_view admittedDigest);

// The answer to a core that lies where others can change it.
[[nodiscard]] std::string untrustedLocationText(std::string_view folder);

// Whether the digest of the held file may be told to a caller: only when every ordinary user may
// read the file (platform::HeldExecutable::readableByEveryone); not when that cannot be seen.
[[nodiscard]] bool mayReportDigest(platform::HeldExecutable& executable);

// --- The child ---

// A core process that the service started and holds, with the read end of the pipe that is the
// core's standard error until the mirror takes it. Releasing (destroying) it closes its handles;
// it never ends the process.
class CoreChild {
 public:
  // `process` must not be null.
  CoreChild(std::unique_ptr<platform::Process> process,
            std::unique_ptr<platform::ReadFile> standardError);

  CoreChild(CoreChild&&) noexcept = default;
  CoreChild& operator=(CoreChild&&) noexcept = default;
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;
  ~CoreChild() = default;

  [[nodiscard]] std::uint32_t pid() const { return process_->pid(); }
  [[nodiscard]] platform::Process& process() { return *process_; }

  [[nodiscard]] bool hasStandardError() const { return standardError_ != nullptr; }
  // Removes the standard-error reader; null when it was taken before.
  [[nodiscard]] std::unique_ptr<platform::ReadFile> takeStandardError() {
    return std::move(standardError_);
  }

 private:
  std::unique_ptr<platform::Process> process_;
  std::unique_ptr<platform::ReadFile> standardError_;
};

// A zero-time status poll: `Exited` with the exit code, `Running`, or the platform error.
[[nodiscard]] Result<platform::ProcessState> tryWait(CoreChild& child);

// Waits at most `timeout` for the process to end and returns as soon as it has (Windows: the
// process handle; Linux: its pidfd): true when it ended, the platform error when the process
// cannot be waited on.
[[nodiscard]] Result<bool> awaitEnd(CoreChild& child, std::chrono::milliseconds timeout);

// --- Spawn ---

// The core gets exactly one argument, `arg` (also when empty; several words stay one argument),
// inherits the service's standard input and output, gets a new pipe as its standard error and
// works where ProcessServices::spawn puts it (the held file's folder, the service's environment
// with PATH limited). A NUL in path or arg is refused before any process is created. Failure: the
// platform error.
[[nodiscard]] Result<CoreChild> spawnCore(platform::ProcessServices& processes,
                                          platform::HeldExecutable& executable,
                                          const std::string& path, const std::string& arg);

// --- The standard-error mirror ---

inline constexpr std::size_t kStderrReadBytes = 8192;
inline constexpr std::string_view kStderrMirrorThreadName = "core-stderr-mirror";
inline constexpr std::string_view kStderrMirrorNotStartedLine =
    "[ipc-out] [w4b] core stderr mirror thread could not be created; core diagnostics will be "
    "missing for this launch";

// Every line of `reader` becomes one call of `log`, unchanged and without a prefix: split at
// "\n", the terminator ("\n" or "\r\n") removed (a final line without "\n" keeps a trailing
// "\r" and is logged too). Returns at end of stream, at the first read error (the partial line is
// dropped) or at the first line that is not valid UTF-8 (it and the rest are not logged).
// Interrupted reads are retried by the platform's reader.
void mirrorStandardError(platform::ReadFile& reader, const LogWriter& log);

// Takes the reader out of `child` (nothing happens when it has none) and mirrors it on a detached
// thread named kStderrMirrorThreadName that nobody waits for. When the thread cannot be started,
// kStderrMirrorNotStartedLine is logged instead and the child runs on without a mirror.
void startStderrMirror(platform::ThreadLauncher& threads, const LogWriter& log, CoreChild& child);

// --- The launches ---

// For the v1 routes: `spawnCore`, then the mirror on the new child. A spawn failure is returned
// as it is, and no mirror is started.
[[nodiscard]] Result<CoreChild> launchCore(const CoreServices& services,
                                           platform::HeldExecutable& executable,
                                           const std::string& path, const std::string& arg);

inline constexpr std::string_view kRequesterExitedBeforeSpawn = "requesterExitedBeforeSpawn";
inline constexpr std::string_view kDeadlineExceededBeforeSpawn = "deadlineExceededBeforeSpawn";
inline constexpr std::chrono::milliseconds kUnnamedCoreKillFloor{300};
inline constexpr std::chrono::milliseconds kUnnamedCoreKillCap{1500};

struct LaunchRequest {
  OwnerRef owner;  // the requester
  platform::MonotonicTime deadline;
  std::string path;
  std::string arg;
  // The identity's path: the canonical form of `path` that the caller computed.
  std::string canonicalPath;
};

struct Launched {
  CoreChild child;
  CoreIdentity identity;
};
struct NotLaunched {
  std::string detail;
};
struct IdentityUnavailableGone {
  TerminationRecord record;
};
struct IdentityUnavailableRunning {
  TerminationRecord record;
  CoreChild child;
};
using LaunchOutcome =
    std::variant<Launched, NotLaunched, IdentityUnavailableGone, IdentityUnavailableRunning>;

// For owner-start: starts the core for a requester that is still there and names it by its
// `CoreIdentity` (canonicalPath as given). `NotLaunched` with kRequesterExitedBeforeSpawn when the
// requester is not `Alive`, kDeadlineExceededBeforeSpawn at or past the deadline, or the spawn's
// error text; no process is created then. A child whose start time cannot be read cannot be named
// and is ended with `killAndConfirm`, budget the time left clamped to kUnnamedCoreKillFloor and
// kUnnamedCoreKillCap (`IdentityUnavailableGone`, or `IdentityUnavailableRunning` handing the
// child back); only a `Launched` child gets the mirror. `executable` must be the file whose digest
// the caller checked, held since before the check.
[[nodiscard]] LaunchOutcome launchOwnedCore(const CoreServices& services,
                                            platform::HeldExecutable& executable,
                                            const LaunchRequest& request);

}  // namespace tavrune::owner
