#pragma once
// Scriptable processes on a FakeClock.
//
// A test describes each process with a `FakeProcessSpec` (id, creation time, image path, how
// opening, terminating, waiting and polling behave) and adds it with `add`; `queueSpawn` and
// `queueSpawnFailure` script what the next `spawn` calls give. A process "ends" at a time on the
// fake clock: when added already ended, after `endsAfter`, or `exitDelayAfterTerminate` after an
// accepted terminate. Waits advance the clock (to the end of the process, or by the whole timeout
// when it does not end in time), so waiting costs no real time and the clock shows how long a
// caller waited. `waitForever` on a process that never ends fails instead of hanging the test.
//
// Opening: a pid without a process fails with "no such process"; `openError` makes every open
// fail; `terminateRightError` makes an open that asks for the terminate right fail (a process
// that may be queried but not terminated). A handle opened without the terminate right is refused
// termination with access denied, as the platform would.
//
// Every call is recorded (`calls()`) with the fake clock's elapsed time, so a test can assert
// what was called and when (for example the times of status polls). Reads of a spawned process's
// standard-error pipe are recorded too, with the buffer size asked for.
//
// Errors come as the platform reports them (`noSuchProcessError`, `accessDeniedError`,
// `invalidTextError`, `otherProcessError`), so that platform::isNoSuchProcess and
// platform::isAccessDenied recognise them.
//
// Thread safety: all members may be called from any thread. Process, HeldExecutable and ReadFile
// objects it hands out must not outlive it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "platform/processes.h"

namespace tavrune::testing {

[[nodiscard]] Error noSuchProcessError();
[[nodiscard]] Error accessDeniedError();
// The failure to report text that is not valid UTF-16 (Windows) or UTF-8 (Linux).
[[nodiscard]] Error invalidTextError();
// A failure that is neither of the above.
[[nodiscard]] Error otherProcessError();
[[nodiscard]] Error fileNotFoundError();

enum class OnTerminate {
  Ends,     // accepted; the process ends `exitDelayAfterTerminate` later with exit code 1
  Ignored,  // accepted; the process goes on running
  Refused,  // fails with `terminateError`
};

struct FakeProcessSpec {
  std::uint32_t pid = 0;
  std::uint64_t startTime = 0;
  // Reads of the creation time give these in turn; afterwards `creationTimeError` when set,
  // otherwise `startTime`.
  std::vector<Result<std::uint64_t>> creationTimeReads{};
  std::optional<Error> creationTimeError{};
  Result<std::string> imagePath = std::string("C:\\Tavrune\\core.exe");

  std::optional<Error> openError{};
  std::optional<Error> terminateRightError{};
  // Opening with the right to wait (Synchronize) fails with it.
  std::optional<Error> synchronizeRightError{};

  bool ended = false;
  std::optional<std::chrono::nanoseconds> endsAfter{};
  std::uint32_t exitCode = 0;

  OnTerminate onTerminate = OnTerminate::Ends;
  std::chrono::nanoseconds exitDelayAfterTerminate{0};
  Error terminateError = accessDeniedError();

  // The first polls fail with these, in turn.
  std::vector<Error> pollErrors{};
  // Every wait (timed or not) fails with it.
  std::optional<Error> waitError{};

  // Spawned processes: what reads of the standard-error pipe give, in turn (a text longer than the
  // reader's buffer is handed out over several reads), then end of file.
  std::vector<Result<std::string>> standardErrorReads{};
};

enum class ProcessCallKind {
  Open,
  CreationTime,
  ImagePath,
  Wait,
  WaitForever,
  Poll,
  Terminate,
  HoldExecutable,
  Spawn,
  FinalPath,
  StandardErrorRead,
};

struct ProcessCall {
  ProcessCallKind kind = ProcessCallKind::Open;
  std::uint32_t pid = 0;
  std::chrono::nanoseconds at{0};        // FakeClock::elapsed() when the call began
  std::chrono::milliseconds timeout{0};  // Wait
  platform::ProcessAccess access{};      // Open
  std::string path{};                    // HoldExecutable, Spawn, FinalPath
  std::string arg{};                     // Spawn
  std::size_t size = 0;                  // StandardErrorRead: the buffer size
};

class FakeProcesses final : public platform::ProcessServices {
 public:
  explicit FakeProcesses(FakeClock& clock) : clock_(clock) {}
  ~FakeProcesses() override;
  FakeProcesses(const FakeProcesses&) = delete;
  FakeProcesses& operator=(const FakeProcesses&) = delete;

  // Adds (or replaces) the process with spec.pid.
  void add(FakeProcessSpec spec);
  // The process is gone: opening its id fails with "no such process". Open handles keep working.
  void remove(std::uint32_t pid);
  // The process ends now with `code`.
  void end(std::uint32_t pid, std::uint32_t code = 0);
  [[nodiscard]] bool hasEnded(std::uint32_t pid) const;

  // An executable that `holdExecutable` can hold; its reads give `contents`, or fail with
  // `readError` once the contents are exhausted when one is given. Reopening a held one fails
  // with `reopenError` when one is given. Each call makes a new file (a new file key): a holder
  // of the file it replaces goes on reading the old contents.
  void addExecutable(const std::string& path, std::string contents,
                     std::optional<Error> readError = std::nullopt,
                     std::optional<Error> reopenError = std::nullopt);
  // The file at `path` (added before) may be read by its owner only: readableByEveryone says no.
  void makePrivate(const std::string& path);
  // The file at `path` (added before) is the same file (same key) with new `contents` and
  // `stamp`: holders from now on read the new contents, and every holder's `stamp` shows the new
  // one. A file's stamp is {its size, its number, its number} until a test gives another.
  void rewriteExecutable(const std::string& path, std::string contents, platform::FileStamp stamp);
  // `alias` names the file at `path` (added before) too, as another spelling of its path does.
  void aliasExecutable(const std::string& alias, const std::string& path);
  // The file at `path` (added before) lies on a pseudo file system: onPseudoFileSystem says yes.
  void placeOnPseudoFileSystem(const std::string& path);
  // The file at `path` (added before) lies where others can change `folder`: holdExecutable
  // refuses it with the untrustedLocationError naming `folder`, as the platform does.
  void makeUntrusted(const std::string& path, std::string folder);
  // How many bytes were read of the executables so far, through every holder and reader.
  [[nodiscard]] std::size_t executableBytesRead() const;
  // What `finalPath(path)` gives, and the final path of the file that a later
  // `holdExecutable(path)` holds (fixed when it is held).
  void setFinalPath(const std::string& path, Result<std::string> finalPath);

  void queueSpawn(FakeProcessSpec spec);
  void queueSpawnFailure(Error error);

  [[nodiscard]] std::vector<ProcessCall> calls() const;
  [[nodiscard]] std::vector<ProcessCall> calls(ProcessCallKind kind) const;
  [[nodiscard]] std::size_t count(ProcessCallKind kind) const;
  // Elapsed times of the calls of `kind`, in order.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> times(ProcessCallKind kind) const;

  // platform::ProcessServices
  Result<std::unique_ptr<platform::Process>> open(std::uint32_t pid,
                                                  platform::ProcessAccess access) override;
  Result<std::unique_ptr<platform::HeldExecutable>> holdExecutable(
      const std::string& path) override;
  Result<platform::SpawnedProcess> spawn(platform::HeldExecutable& executable,
                                         const std::string& path, const std::string& arg) override;
  Result<std::string> finalPath(const std::string& path) override;

 private:
  struct State;
  struct Executable {
    std::string contents;
    std::optional<Error> readError;
    std::optional<Error> reopenError;
    std::uint64_t id = 0;
    bool readableByEveryone = true;
    bool pseudo = false;
    std::optional<std::string> untrustedFolder;
    // Shared by the file's holders, so that a rewrite shows in every one of them.
    struct SharedStamp {
      std::mutex mutex;
      platform::FileStamp stamp;  // under mutex
    };
    std::shared_ptr<SharedStamp> stamp;
    std::shared_ptr<std::atomic<std::size_t>> bytesRead;
  };
  class FakeProcess;
  class ExecutableReader;
  class FakeHeldExecutable;
  class FakeStandardError;

  std::shared_ptr<State> makeStateLocked(FakeProcessSpec spec);
  void recordLocked(ProcessCall call);
  [[nodiscard]] std::chrono::nanoseconds nowLocked() const { return clock_.elapsed(); }

  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<State>> processes_;
  std::map<std::string, Executable> executables_;
  std::uint64_t executableCount_ = 0;  // under mutex_
  std::shared_ptr<std::atomic<std::size_t>> bytesRead_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::map<std::string, Result<std::string>> finalPaths_;
  std::deque<Result<FakeProcessSpec>> spawns_;
  std::vector<ProcessCall> calls_;
};

}  // namespace tavrune::testing
