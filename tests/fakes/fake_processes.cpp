/*
 * Simulates processes and executables in memory, in simulated time: a process has no thread, just
 * a moment on the clock at which it ends, and a wait moves the clock forward instead of sleeping.
 * Tests script outcomes with the add, set and queue methods; the code under test then goes through
 * open, or through holdExecutable followed by spawn, which needs the executable held from the same
 * path. Process handles share their State with the table of processes, so a later change such as
 * end() shows through handles already open. One mutex guards the tables, the process states and
 * the call log.
 */
#include "fakes/fake_processes.h"

#include "fakes/scripted_reads.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/os_error.h"

namespace tavrune::testing {

namespace {

// The codes the platform layer reports, so that its predicates recognise the fake's errors.
#ifdef _WIN32
constexpr std::int64_t kNoSuchProcess = 87;  // ERROR_INVALID_PARAMETER
constexpr std::int64_t kAccessDenied = 5;    // ERROR_ACCESS_DENIED
constexpr std::int64_t kInvalidText = 1113;  // ERROR_NO_UNICODE_TRANSLATION
constexpr std::int64_t kOtherFailure = 31;   // ERROR_GEN_FAILURE
constexpr std::int64_t kFileNotFound = 2;    // ERROR_FILE_NOT_FOUND
#else
constexpr std::int64_t kNoSuchProcess = 3;  // ESRCH
constexpr std::int64_t kAccessDenied = 1;   // EPERM
constexpr std::int64_t kInvalidText = 84;   // EILSEQ
constexpr std::int64_t kOtherFailure = 5;   // EIO
constexpr std::int64_t kFileNotFound = 2;   // ENOENT
#endif

using std::chrono::nanoseconds;

}  // namespace

// On Windows this is the invalid-parameter code, because that is how OpenProcess reports an id
// that belongs to no process.
Error noSuchProcessError() {
  return platform::osError(kNoSuchProcess);
}
Error accessDeniedError() {
  return platform::osError(kAccessDenied);
}
Error invalidTextError() {
  return platform::osError(kInvalidText);
}
Error otherProcessError() {
  return platform::osError(kOtherFailure);
}
Error fileNotFoundError() {
  return platform::osError(kFileNotFound);
}

// What one simulated process is at the moment, guarded by the owner's mutex_. It is held by
// shared_ptr, so a handle keeps its process after remove() or after another process is added under
// the same pid, much as a real handle outlives the reuse of its id.
struct FakeProcesses::State {
  FakeProcessSpec spec;
  // Scripted answers, used up from the front; once a queue is empty the answer comes from the rest
  // of the state.
  std::deque<Result<std::uint64_t>> creationReads;
  std::deque<Error> pollErrors;
  // Absolute time on the clock, not a delay. It may lie in the future, and empty means that the
  // process does not end by itself.
  std::optional<nanoseconds> endAt;
  std::uint32_t exitCode = 0;

  // The end moment itself counts as ended: with endAt at 5 s this is false at 4.999 s and true at
  // 5 s.
  [[nodiscard]] bool endedBy(nanoseconds now) const { return endAt && *endAt <= now; }
};

// A handle to one simulated process. It refers to the FakeProcesses that made it and locks that
// object's mutex, so it must not outlive it.
class FakeProcesses::FakeProcess final : public platform::Process {
 public:
  FakeProcess(FakeProcesses& owner, std::shared_ptr<State> state, platform::ProcessAccess access)
      : owner_(owner), state_(std::move(state)), access_(access), pid_(state_->spec.pid) {}

  std::uint32_t pid() const override { return pid_; }

  Result<std::uint64_t> creationTime() override {
    const std::lock_guard lock(owner_.mutex_);
    owner_.recordLocked({.kind = ProcessCallKind::CreationTime, .pid = pid_});
    // Queued reads win over both fixed answers. With reads {5, 6} and startTime 7, successive
    // calls give 5, 6, 7, 7.
    if (!state_->creationReads.empty()) {
      Result<std::uint64_t> read = std::move(state_->creationReads.front());
      state_->creationReads.pop_front();
      return read;
    }
    if (state_->spec.creationTimeError) return *state_->spec.creationTimeError;
    return state_->spec.startTime;
  }

  Result<std::string> imagePath() override {
    const std::lock_guard lock(owner_.mutex_);
    owner_.recordLocked({.kind = ProcessCallKind::ImagePath, .pid = pid_});
    return state_->spec.imagePath;
  }

  // Simulates the wait by advancing the clock by the time it would have taken. At 100 ms with a
  // timeout of 50 ms, a process ending at 130 ms moves the clock by 30 ms and gives true; one
  // ending at 160 ms moves it by 50 ms and gives false.
  Result<bool> wait(std::chrono::milliseconds timeout) override {
    const std::lock_guard lock(owner_.mutex_);
    // Recorded before the clock moves, so the logged time is when the wait began.
    owner_.recordLocked({.kind = ProcessCallKind::Wait, .pid = pid_, .timeout = timeout});
    if (state_->spec.waitError) return *state_->spec.waitError;
    const nanoseconds now = owner_.nowLocked();
    if (state_->endedBy(now)) return true;
    // An end that falls exactly on the timeout still counts as seen.
    if (state_->endAt && *state_->endAt - now <= timeout) {
      owner_.clock_.advance(*state_->endAt - now);
      return true;
    }
    owner_.clock_.advance(timeout);
    return false;
  }

  Status waitForever() override {
    const std::lock_guard lock(owner_.mutex_);
    owner_.recordLocked({.kind = ProcessCallKind::WaitForever, .pid = pid_});
    if (state_->spec.waitError) return *state_->spec.waitError;
    // With no end set, no amount of simulated time would finish this wait, so it reports an error
    // instead of hanging the test.
    if (!state_->endAt) {
      return plainError("fake: waiting without a time limit for a process that never ends");
    }
    const nanoseconds now = owner_.nowLocked();
    if (*state_->endAt > now) owner_.clock_.advance(*state_->endAt - now);
    return {};
  }

  Result<platform::ProcessState> poll() override {
    const std::lock_guard lock(owner_.mutex_);
    owner_.recordLocked({.kind = ProcessCallKind::Poll, .pid = pid_});
    // A queued error is reported even when the process has already ended; the real state shows
    // again once the queue is empty.
    if (!state_->pollErrors.empty()) {
      Error error = std::move(state_->pollErrors.front());
      state_->pollErrors.pop_front();
      return error;
    }
    if (state_->endedBy(owner_.nowLocked())) {
      return platform::ProcessState(platform::ProcessExited{state_->exitCode});
    }
    return platform::ProcessState(platform::ProcessRunning{});
  }

  Status terminate() override {
    const std::lock_guard lock(owner_.mutex_);
    owner_.recordLocked({.kind = ProcessCallKind::Terminate, .pid = pid_});
    // The right is judged by what this handle was opened with, before the scripted reaction, so a
    // handle lacking it is refused even if the process would have ended. The attempt is in the log
    // either way.
    if (!platform::hasAccess(access_, platform::ProcessAccess::Terminate)) {
      return accessDeniedError();
    }
    switch (state_->spec.onTerminate) {
      case OnTerminate::Refused:
        return state_->spec.terminateError;
      // Reports success yet leaves the end untouched, like a process that survives the request.
      case OnTerminate::Ignored:
        return {};
      case OnTerminate::Ends:
        break;
    }
    const nanoseconds now = owner_.nowLocked();
    const nanoseconds endAt = now + state_->spec.exitDelayAfterTerminate;
    // Termination can bring the end forward but not postpone it. If the process ends by itself at
    // 5 s and is terminated at 3 s, a delay of 1 s moves the end to 4 s with exit code 1, while a
    // delay of 3 s leaves 5 s and the original code. A process that has already ended keeps its
    // code for the same reason.
    if (!state_->endAt || *state_->endAt > endAt) {
      state_->endAt = endAt;
      state_->exitCode = 1;
    }
    return {};
  }

 private:
  FakeProcesses& owner_;
  std::shared_ptr<State> state_;
  platform::ProcessAccess access_;
  // Declared after state_ because the constructor reads the pid through state_, the parameter
  // having been moved from by then. It does not change afterwards, so pid() takes no lock.
  std::uint32_t pid_;
};

// Reads from its own copy of an executable, so rewriting the path later does not alter what an
// existing reader returns.
class FakeProcesses::ExecutableReader final : public platform::ReadFile {
 public:
  explicit ExecutableReader(Executable executable) : executable_(std::move(executable)) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    const std::size_t left = executable_.contents.size() - offset_;
    if (left == 0) {
      // The scripted error comes after the contents have been delivered in full, and again on each
      // further read; without one, 0 marks the end of the file.
      if (executable_.readError) return *executable_.readError;
      return std::size_t{0};
    }
    const std::size_t n = std::min(left, buffer.size());
    std::memcpy(buffer.data(), executable_.contents.data() + offset_, n);
    offset_ += n;
    // The counter is shared with the owner and with other readers, so it totals the bytes of
    // repeated reads too.
    if (executable_.bytesRead) *executable_.bytesRead += n;
    return n;
  }

 private:
  Executable executable_;
  std::size_t offset_ = 0;
};

// An executable as it was when held: contents, flags and final path are copies, whereas the stamp
// is shared with the owner's entry.
class FakeProcesses::FakeHeldExecutable final : public platform::HeldExecutable {
 public:
  FakeHeldExecutable(std::string path, Executable executable, Result<std::string> finalPath)
      : path_(std::move(path)),
        executable_(executable),
        reader_(std::move(executable)),
        finalPath_(std::move(finalPath)) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override { return reader_.read(buffer); }
  // Gives an independent reader that starts at offset 0 of the held contents, wherever read() has
  // got to.
  Result<std::unique_ptr<platform::ReadFile>> reopenForReading() override {
    if (executable_.reopenError) return *executable_.reopenError;
    return std::unique_ptr<platform::ReadFile>(std::make_unique<ExecutableReader>(executable_));
  }
  // Built from the id, which aliases share and rewriteExecutable keeps; calling addExecutable
  // again for a path gives a new one.
  Result<std::string> fileKey() override { return "file-" + std::to_string(executable_.id); }
  Result<std::string> finalPath() override { return finalPath_; }
  Result<bool> readableByEveryone() override { return executable_.readableByEveryone; }
  Result<platform::FileStamp> stamp() override {
    // The stamp has its own mutex because rewriteExecutable may change it while this handle is in
    // use, and the handle has no access to the owner's mutex.
    const std::lock_guard lock(executable_.stamp->mutex);
    return executable_.stamp->stamp;
  }
  Result<bool> onPseudoFileSystem() override { return executable_.pseudo; }

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  // Must stay declared before reader_: members are initialised in this order, and the constructor
  // copies its argument here before moving it into the reader.
  Executable executable_;
  ExecutableReader reader_;
  Result<std::string> finalPath_;
};

class FakeProcesses::FakeStandardError final : public platform::ReadFile {
 public:
  FakeStandardError(FakeProcesses& owner, std::uint32_t pid, std::vector<Result<std::string>> reads)
      : owner_(owner), pid_(pid), reads_(std::move(reads)) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    {
      const std::lock_guard lock(owner_.mutex_);
      owner_.recordLocked(
          {.kind = ProcessCallKind::StandardErrorRead, .pid = pid_, .size = buffer.size()});
    }
    return reads_.read(buffer);
  }

 private:
  FakeProcesses& owner_;
  std::uint32_t pid_;
  ScriptedReads reads_;
};

FakeProcesses::~FakeProcesses() = default;

// Turns a spec into a live state, with mutex_ held. Relative times are counted from this call, so
// for a queued spawn endsAfter starts at the spawn and not at the queueing.
std::shared_ptr<FakeProcesses::State> FakeProcesses::makeStateLocked(FakeProcessSpec spec) {
  auto state = std::make_shared<State>();
  state->creationReads.assign(spec.creationTimeReads.begin(), spec.creationTimeReads.end());
  state->pollErrors.assign(spec.pollErrors.begin(), spec.pollErrors.end());
  state->exitCode = spec.exitCode;
  const nanoseconds now = nowLocked();
  // An end at the present moment already satisfies endedBy, so the process is ended from the
  // start; this takes precedence over endsAfter.
  if (spec.ended) {
    state->endAt = now;
  } else if (spec.endsAfter) {
    state->endAt = now + *spec.endsAfter;
  }
  // Moved last, since the lines above still read from spec.
  state->spec = std::move(spec);
  return state;
}

// Needs mutex_ held. The time is filled in here, so callers leave it out.
void FakeProcesses::recordLocked(ProcessCall call) {
  call.at = nowLocked();
  calls_.push_back(std::move(call));
}

void FakeProcesses::add(FakeProcessSpec spec) {
  const std::lock_guard lock(mutex_);
  const std::uint32_t pid = spec.pid;
  // Replaces a process already listed under this pid; handles opened before stay with the old one.
  processes_[pid] = makeStateLocked(std::move(spec));
}

// Makes later open() calls report that there is no such process, without ending it for handles
// that are already open.
void FakeProcesses::remove(std::uint32_t pid) {
  const std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

// Ends the process now, replacing whatever end and exit code it had; an unknown pid is ignored.
void FakeProcesses::end(std::uint32_t pid, std::uint32_t code) {
  const std::lock_guard lock(mutex_);
  const auto it = processes_.find(pid);
  if (it == processes_.end()) return;
  it->second->endAt = nowLocked();
  it->second->exitCode = code;
}

// False for a pid that is not listed, including one that was removed after it ended.
bool FakeProcesses::hasEnded(std::uint32_t pid) const {
  const std::lock_guard lock(mutex_);
  const auto it = processes_.find(pid);
  return it != processes_.end() && it->second->endedBy(nowLocked());
}

void FakeProcesses::addExecutable(const std::string& path, std::string contents,
                                  std::optional<Error> readError,
                                  std::optional<Error> reopenError) {
  const std::lock_guard lock(mutex_);
  Executable executable;
  executable.contents = std::move(contents);
  executable.readError = std::move(readError);
  executable.reopenError = std::move(reopenError);
  // A fresh number for each call, even for a path added before, so the replacement counts as a
  // different file.
  executable.id = ++executableCount_;
  executable.bytesRead = bytesRead_;
  executable.stamp = std::make_shared<Executable::SharedStamp>();
  // The id also fills the last two stamp fields, so files of equal size still get different
  // stamps. No stamp lock is needed, as nothing else shares this object yet.
  executable.stamp->stamp = {executable.contents.size(), static_cast<std::int64_t>(executable.id),
                             static_cast<std::int64_t>(executable.id)};
  executables_.insert_or_assign(path, std::move(executable));
}

// Changes an executable in place: same id, new contents and stamp. Handles already held report the
// new stamp but keep reading the contents they copied. The path must have been added, otherwise
// at() throws std::out_of_range.
void FakeProcesses::rewriteExecutable(const std::string& path, std::string contents,
                                      platform::FileStamp stamp) {
  const std::lock_guard lock(mutex_);
  Executable& executable = executables_.at(path);
  executable.contents = std::move(contents);
  // Taken while mutex_ is held; code that needs both locks must keep this order to avoid a
  // deadlock.
  const std::lock_guard stampLock(executable.stamp->mutex);
  executable.stamp->stamp = stamp;
}

// The copy carries the id and the shared stamp, so both paths give the same file key, as with a
// hard link. Flags set on one path afterwards do not reach the other.
void FakeProcesses::aliasExecutable(const std::string& alias, const std::string& path) {
  const std::lock_guard lock(mutex_);
  const Executable same = executables_.at(path);
  executables_.insert_or_assign(alias, same);
}

void FakeProcesses::placeOnPseudoFileSystem(const std::string& path) {
  const std::lock_guard lock(mutex_);
  executables_.at(path).pseudo = true;
}

void FakeProcesses::makePrivate(const std::string& path) {
  const std::lock_guard lock(mutex_);
  executables_.at(path).readableByEveryone = false;
}

void FakeProcesses::makeUntrusted(const std::string& path, std::string folder) {
  const std::lock_guard lock(mutex_);
  executables_.at(path).untrustedFolder = std::move(folder);
}

std::size_t FakeProcesses::executableBytesRead() const {
  // Needs no mutex_, which the readers do not take either when they add to this counter.
  return bytesRead_->load();
}

// Kept apart from the executables, so the path need not have been added. Executables held earlier
// keep the result they were given.
void FakeProcesses::setFinalPath(const std::string& path, Result<std::string> finalPath) {
  const std::lock_guard lock(mutex_);
  finalPaths_.insert_or_assign(path, std::move(finalPath));
}

void FakeProcesses::queueSpawn(FakeProcessSpec spec) {
  const std::lock_guard lock(mutex_);
  spawns_.emplace_back(std::move(spec));
}

void FakeProcesses::queueSpawnFailure(Error error) {
  const std::lock_guard lock(mutex_);
  spawns_.emplace_back(std::move(error));
}

std::vector<ProcessCall> FakeProcesses::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ProcessCall> FakeProcesses::calls(ProcessCallKind kind) const {
  const std::lock_guard lock(mutex_);
  std::vector<ProcessCall> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [kind](const ProcessCall& c) { return c.kind == kind; });
  return out;
}

std::size_t FakeProcesses::count(ProcessCallKind kind) const {
  // Takes no lock itself because calls(kind) does, and locking a std::mutex twice on one thread is
  // undefined.
  return calls(kind).size();
}

std::vector<nanoseconds> FakeProcesses::times(ProcessCallKind kind) const {
  std::vector<nanoseconds> out;
  for (const ProcessCall& c : calls(kind))
    out.push_back(c.at);
  return out;
}

Result<std::unique_ptr<platform::Process>> FakeProcesses::open(std::uint32_t pid,
                                                               platform::ProcessAccess access) {
  const std::lock_guard lock(mutex_);
  recordLocked({.kind = ProcessCallKind::Open, .pid = pid, .access = access});
  const auto it = processes_.find(pid);
  if (it == processes_.end()) return noSuchProcessError();
  // The checks run from general to specific: openError fails each open of this pid, while the two
  // below apply just when their right is asked for. A test can thus refuse Terminate and still let
  // a handle without it be opened.
  const FakeProcessSpec& spec = it->second->spec;
  if (spec.openError) return *spec.openError;
  if (spec.terminateRightError && platform::hasAccess(access, platform::ProcessAccess::Terminate)) {
    return *spec.terminateRightError;
  }
  if (spec.synchronizeRightError &&
      platform::hasAccess(access, platform::ProcessAccess::Synchronize)) {
    return *spec.synchronizeRightError;
  }
  return std::unique_ptr<platform::Process>(
      std::make_unique<FakeProcess>(*this, it->second, access));
}

Result<std::unique_ptr<platform::HeldExecutable>> FakeProcesses::holdExecutable(
    const std::string& path) {
  const std::lock_guard lock(mutex_);
  recordLocked({.kind = ProcessCallKind::HoldExecutable, .path = path});
  const auto it = executables_.find(path);
  if (it == executables_.end()) return fileNotFoundError();
  if (it->second.untrustedFolder)
    return platform::untrustedLocationError(*it->second.untrustedFolder);
  // A path without a final path can still be held; the not-found error is stored and comes out of
  // the handle's finalPath().
  const auto final = finalPaths_.find(path);
  return std::unique_ptr<platform::HeldExecutable>(std::make_unique<FakeHeldExecutable>(
      path, it->second, final == finalPaths_.end() ? fileNotFoundError() : final->second));
}

Result<platform::SpawnedProcess> FakeProcesses::spawn(platform::HeldExecutable& executable,
                                                      const std::string& path,
                                                      const std::string& arg) {
  const std::lock_guard lock(mutex_);
  recordLocked({.kind = ProcessCallKind::Spawn, .path = path, .arg = arg});
  // Enforces that the caller held this very path before spawning. A failure here leaves the queue
  // as it was, so the next spawn still gets the outcome meant for it.
  const auto* held = dynamic_cast<const FakeHeldExecutable*>(&executable);
  if (held == nullptr || held->path() != path) {
    return plainError("fake: spawn from an executable not held from this path");
  }
  if (spawns_.empty()) return plainError("fake: no spawn outcome queued");
  Result<FakeProcessSpec> next = std::move(spawns_.front());
  spawns_.pop_front();
  // A queued failure has been used up by now, so it affects one spawn.
  if (!next) return next.error();
  FakeProcessSpec spec = std::move(next).value();
  const std::uint32_t pid = spec.pid;
  // The pid and the reads are copied out first, because the spec is moved into the state next.
  std::vector<Result<std::string>> reads = spec.standardErrorReads;
  auto state = makeStateLocked(std::move(spec));
  // Listed like an added process, so open(), end() and hasEnded() work on it by pid.
  processes_[pid] = state;
  constexpr auto kAllAccess = platform::ProcessAccess::Terminate |
                              platform::ProcessAccess::QueryLimitedInformation |
                              platform::ProcessAccess::Synchronize;
  platform::SpawnedProcess spawned;
  spawned.process = std::make_unique<FakeProcess>(*this, state, kAllAccess);
  spawned.standardError = std::make_unique<FakeStandardError>(*this, pid, std::move(reads));
  return spawned;
}

// Looks the path up at the time of the call, unlike a held executable, whose answer is fixed when
// it is held.
Result<std::string> FakeProcesses::finalPath(const std::string& path) {
  const std::lock_guard lock(mutex_);
  recordLocked({.kind = ProcessCallKind::FinalPath, .path = path});
  const auto it = finalPaths_.find(path);
  if (it == finalPaths_.end()) return fileNotFoundError();
  return it->second;
}

}  // namespace tavrune::testing
