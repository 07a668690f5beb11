#pragma once
// The core's launch: the admission of an executable, the spawn of the core from it, the child the
// service then holds, and the mirror of the child's standard error into the log.
//
// Admission. The executable that runs must be the file whose digest was checked.
// `admitExecutable` holds the file at `path` open (it cannot be changed or replaced while held;
// see platform::HeldExecutable), refuses it unopened when it is not on the machine's own disks or
// lies where others than the trusted accounts can change it or what it loads (the hold's
// platform::untrustedFolderOf names the place), has the digest service compute the
// digest of what it reads through that very handle (DigestService::digestHeldWithin, shared with
// every other caller hashing the same file, within `kAdmissionDigestBudget`; a file not hashed
// within it is refused as one that could not be read) and compares it with the admitted digest:
// only an admitted file comes back held. A caller that computes the digest another way (the owner
// routes' budgeted digest) holds the executable with ProcessServices::holdExecutable before the
// digest is computed and passes the same held executable to the launch.
//
// The child. A `CoreChild` is a core process that the service started and holds, with the read
// end of the pipe that is the core's standard error until the mirror takes it. Releasing
// (destroying) a CoreChild closes its handles; it never ends the process (core_termination.h
// does).
// - `tryWait`: a zero-time status poll: `Exited` with the exit code, `Running`, or the platform
//   error.
// - `awaitEnd`: waits at most `timeout` for the process to end and returns as soon as it has
//   (Windows: WaitForSingleObject on the process handle; Linux: poll() on its pidfd); true when
//   it ended, the platform error when the process cannot be waited on.
//
// Spawn. `spawnCore(processes, executable, path, arg)`: the core gets exactly one argument, `arg`
// (also when empty; several words stay one argument), inherits the service's environment,
// current directory, standard input and output, and gets a new pipe as its standard error.
// A NUL in path or arg is refused before any process is created. Failure: the platform error.
//
// The standard-error mirror: every line the core writes to its standard error becomes one log
// line. `mirrorStandardError(reader, log)` reads `reader` through an 8192-byte buffer, splits the
// stream at "\n", removes the terminator ("\n" or "\r\n"; a final line without "\n" keeps a
// trailing "\r") and hands every line unchanged, without a prefix, to `log` - also a final line
// that has no line break. It returns at end of stream, at the first read error (the partial
// line read so far is dropped) or at the first line that is not valid UTF-8 (that line and the
// rest of the stream are not logged). Interrupted reads are retried by the platform's reader.
// `startStderrMirror(threads, log, child)` takes the reader out of `child` (nothing happens when
// it has none) and runs the mirror on a detached thread named "core-stderr-mirror" that nobody
// waits for. When the thread cannot be started the line
// "[ipc-out] [w4b] core stderr mirror thread could not be created; core diagnostics will be
// missing for this launch" is logged instead; the child runs on without a mirror. The two
// launches below are where the service starts it.
//
// The launches:
// - `launchCore(services, executable, path, arg)`, for the v1 routes: `spawnCore`, then the
//   mirror is started on the new child. A spawn failure is returned as it is; no mirror is then
//   started.
// - `launchOwnedCore(services, executable, request)`, for owner-start: start the core for a
//   requester that is still there, name it by its `CoreIdentity`, and end it at once when it
//   cannot be named.
//    1. The requester (`request.owner`) is not `Alive`: `NotLaunched`
//       "requesterExitedBeforeSpawn" (no process is created).
//    2. Now is at or past the deadline: `NotLaunched` "deadlineExceededBeforeSpawn".
//    3. `spawnCore` from `executable`; a platform error gives `NotLaunched` with its text.
//    4. The child's start time is read. Read: the standard-error mirror is started and the
//       outcome is `Launched` with the child and {canonicalPath as given, startTime, pid}.
//    5. Unreadable: the child cannot be named and is ended with `killAndConfirm`, budget = time
//       left until the deadline, at least 300 ms and at most 1500 ms. Exit confirmed: the child
//       is released, `IdentityUnavailableGone`. Otherwise `IdentityUnavailableRunning` hands the
//       child back to the caller. No mirror is started on this path.
// `executable` must be the file whose digest the caller checked, held since before the check.
//
// Thread safety: admission and spawn may be called from any thread; a held executable and a
// CoreChild are used by one thread at a time (a child by its holder, under the core slot lock).
// The launches block the calling thread; callers hold the core slot lock. The mirror thread
// touches only its reader and `log`, which must be callable from any thread for as long as the
// thread may run (until the core's standard error ends).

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

[[nodiscard]] ExecutableAdmission admitExecutable(platform::ProcessServices& processes,
                                                  DigestService& digests, const std::string& path,
                                                  std::string_view admittedDigest);

// The answer to a core that lies where others can change it.
[[nodiscard]] std::string untrustedLocationText(std::string_view folder);

// Whether the digest of the held file may be told to a caller: only when every ordinary user may
// read the file (platform::HeldExecutable::readableByEveryone); not when that cannot be seen.
[[nodiscard]] bool mayReportDigest(platform::HeldExecutable& executable);

// --- The child ---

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

[[nodiscard]] Result<platform::ProcessState> tryWait(CoreChild& child);

[[nodiscard]] Result<bool> awaitEnd(CoreChild& child, std::chrono::milliseconds timeout);

// --- Spawn ---

[[nodiscard]] Result<CoreChild> spawnCore(platform::ProcessServices& processes,
                                          platform::HeldExecutable& executable,
                                          const std::string& path, const std::string& arg);

// --- The standard-error mirror ---

inline constexpr std::size_t kStderrReadBytes = 8192;
inline constexpr std::string_view kStderrMirrorThreadName = "core-stderr-mirror";
inline constexpr std::string_view kStderrMirrorNotStartedLine =
    "[ipc-out] [w4b] core stderr mirror thread could not be created; core diagnostics will be "
    "missing for this launch";

void mirrorStandardError(platform::ReadFile& reader, const LogWriter& log);

void startStderrMirror(platform::ThreadLauncher& threads, const LogWriter& log, CoreChild& child);

// --- The launches ---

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

[[nodiscard]] LaunchOutcome launchOwnedCore(const CoreServices& services,
                                            platform::HeldExecutable& executable,
                                            const LaunchRequest& request);

}  // namespace tavrune::owner
