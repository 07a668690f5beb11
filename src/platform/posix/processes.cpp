#include "platform/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/child_environment.h"
#include "platform/no_destructor.h"
#include "platform/os_error.h"
#include "platform/posix/core_folder.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/proc_stat.h"
#include "platform/posix/pseudo_file_system.h"
#include "platform/posix/readable_path.h"
#include "platform/posix/spawn_child.h"
#include "platform/posix/trusted_location.h"
#include "platform/posix/unique_fd.h"
#include "platform/real_services.h"
#include "platform/utf8.h"

extern char** environ;

// Whatever is read from /proc/{pid} is trusted only once the pidfd shows that its process has not
// been reaped since: a process id cannot be reused before that.

namespace tavrune::platform {
namespace {

using posix::UniqueFd;

constexpr std::int64_t kMaxWaitMs = 4294967295LL;

// What the symbolic link `link` points to; a buffer that the name fills may have cut it short, so
// it is read again with a larger one.
Result<std::string> readLink(const std::string& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return lastError();
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

std::int64_t monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until the pidfd is readable (its process has ended) or `timeoutMs` passed; a negative
// timeout waits without limit.
Result<bool> awaitEnd(int pidfd, std::int64_t timeoutMs) {
  const bool forever = timeoutMs < 0;
  const std::int64_t deadline = forever ? 0 : monotonicMs() + timeoutMs;
  for (;;) {
    const std::int64_t left = forever ? -1 : std::max<std::int64_t>(0, deadline - monotonicMs());
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (ready > 0) {
      if ((entry.revents & POLLNVAL) != 0) return osError(EBADF);
      return true;
    }
    if (!forever && left <= INT_MAX) return false;
  }
}

std::uint32_t exitCodeOf(const siginfo_t& info) {
  const auto status = static_cast<std::uint32_t>(info.si_status);
  return info.si_code == CLD_EXITED ? status : 128U + status;
}

// How the service came to hold a process: it started it, and so reaps it, or opened it by id.
enum class ProcessOrigin { Spawned, Opened };

class PosixProcess final : public Process {
 public:
  PosixProcess(std::uint32_t pid, UniqueFd pidfd, ProcessOrigin origin,
               std::optional<std::uint64_t> creationTime)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        ownChild_(origin == ProcessOrigin::Spawned),
        creationTime_(creationTime) {}

  std::uint32_t pid() const override { return pid_; }

  Result<std::uint64_t> creationTime() override {
    if (creationTime_) return *creationTime_;
    auto time = posix::readProcessStartTime(pid_);
    TAVRUNE_TRY(stillPresent());
    TAVRUNE_TRY(time);
    creationTime_ = *time;
    return *time;
  }

  Result<std::string> imagePath() override {
    auto path = readLink("/proc/" + std::to_string(pid_) + "/exe");
    TAVRUNE_TRY(stillPresent());
    TAVRUNE_TRY(path);
    if (!isValidUtf8(*path)) return osError(EILSEQ);
    return path;
  }

  Result<bool> wait(std::chrono::milliseconds timeout) override {
    if (exitCode_) return true;
    const std::int64_t ms = std::clamp<std::int64_t>(timeout.count(), 0, kMaxWaitMs);
    auto ended = awaitEnd(pidfd_.get(), ms);
    if (!ended || !*ended) return ended;
    if (ownChild_) TAVRUNE_TRY(reap());
    return true;
  }

  Status waitForever() override {
    if (exitCode_) return {};
    TAVRUNE_TRY(awaitEnd(pidfd_.get(), -1));
    if (ownChild_) TAVRUNE_TRY(reap());
    return {};
  }

  Result<ProcessState> poll() override {
    if (ownChild_) {
      TAVRUNE_ASSIGN_OR_RETURN(const bool reaped, reap());
      if (reaped) return ProcessState{ProcessExited{*exitCode_}};
      return ProcessState{ProcessRunning{}};
    }
    TAVRUNE_ASSIGN_OR_RETURN(const bool ended, awaitEnd(pidfd_.get(), 0));
    if (ended) return ProcessState{ProcessExited{0}};
    return ProcessState{ProcessRunning{}};
  }

  Status terminate() override {
    if (pidfdSendSignal(pidfd_.get(), SIGKILL) != 0 && errno != ESRCH) return lastError();
    return {};
  }

 private:
  // Whether this process has been reaped, so that its id may name another process by now. A
  // zombie is still present; a process that may not be signalled (EPERM) exists all the same.
  Status stillPresent() const {
    if (pidfdSendSignal(pidfd_.get(), 0) == 0 || errno == EPERM) return {};
    return lastError();
  }

  // An own child's status once it has ended; true when known.
  Result<bool> reap() {
    if (exitCode_) return true;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
      return lastError();
    }
    if (info.si_pid == 0) return false;
    exitCode_ = exitCodeOf(info);
    return true;
  }

  std::uint32_t pid_;
  UniqueFd pidfd_;
  const bool ownChild_;
  std::optional<std::uint64_t> creationTime_;
  std::optional<std::uint32_t> exitCode_;
};

Result<std::size_t> readSome(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return lastError();
  }
}

class PipeReader final : public ReadFile {
 public:
  explicit PipeReader(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    return readSome(fd_.get(), buffer);
  }

 private:
  UniqueFd fd_;
};

// Reads a file by position through a descriptor of its own, so that it shares no offset with
// another descriptor of the same open file.
class PositionalReader final : public ReadFile {
 public:
  explicit PositionalReader(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    for (;;) {
      const ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), offset_);
      if (n >= 0) {
        offset_ += n;
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) return lastError();
    }
  }

 private:
  UniqueFd fd_;
  off_t offset_ = 0;
};

// The file is read through the descriptor that is later executed; exec ignores its offset.
class PosixHeldExecutable final : public HeldExecutable {
 public:
  explicit PosixHeldExecutable(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    return readSome(fd_.get(), buffer);
  }
  Result<std::unique_ptr<ReadFile>> reopenForReading() override {
    UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return lastError();
    return std::unique_ptr<ReadFile>(std::make_unique<PositionalReader>(std::move(copy)));
  }
  Result<std::string> fileKey() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return lastError();
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  // The kernel's name of the open file. A file removed since it was opened has no path left (the
  // link then ends in " (deleted)", which could also be a real name): that is an error.
  Result<std::string> finalPath() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return lastError();
    if (st.st_nlink == 0) return osError(ENOENT);
    // Checked in place rather than moved out: gcc -O3 takes a string moved out of the Result
    // for maybe uninitialised here.
    Result<std::string> target = readLink("/proc/self/fd/" + std::to_string(fd_.get()));
    TAVRUNE_TRY(target);
    if (target->empty() || target->front() != '/') return osError(ENOENT);
    return target;
  }
  // Not readable by others when the held file has no final path any more.
  Result<bool> readableByEveryone() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return lastError();
    if ((st.st_mode & S_IROTH) == 0) return false;
    auto final = finalPath();
    if (!final) return false;
    return posix::readableByOthersAt(fd_.get(), *final);
  }
  Result<FileStamp> stamp() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return lastError();
    const auto nanos = [](const timespec& t) {
      return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return FileStamp{static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
  }
  Result<bool> onPseudoFileSystem() override { return posix::onPseudoFileSystem(fd_.get()); }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// The held file's folder, on a descriptor above the standard streams (where the service runs
// with one of them closed, the child would otherwise keep the folder as that stream); nothing when
// the file has no name there any more (removed or renamed since it was opened), and the core then
// works in "/".
Result<std::optional<posix::FileFolder>> coreFolderOf(PosixHeldExecutable& held) {
  auto final = held.finalPath();
  if (!final) {
    if (final.error().code == ENOENT) return std::optional<posix::FileFolder>{};
    return final.error();
  }
  TAVRUNE_ASSIGN_OR_RETURN(auto folder, posix::folderHolding(held.fd(), *final));
  if (folder) {
    TAVRUNE_ASSIGN_OR_RETURN(folder->fd, posix::aboveStandardStreams(std::move(folder->fd)));
  }
  return folder;
}

// The child's environment, made before it starts (it may not allocate): the service's own, with
// PATH limited to the system's folders and the core's. It is read as it stands: nothing in the
// process changes its environment while it runs (the service never does).
class ChildEnvironment {
 public:
  static Result<ChildEnvironment> of(const std::optional<posix::FileFolder>& folder) {
    TAVRUNE_ASSIGN_OR_RETURN(
        const auto path,
        posixCorePath(folder ? std::optional<std::string>(folder->path) : std::nullopt));
    std::vector<std::string_view> own;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      own.emplace_back(*entry);
    ChildEnvironment environment;
    environment.entries_ = withPathReplaced(own, path, NameCase::Sensitive);
    for (auto& entry : environment.entries_)
      environment.pointers_.push_back(entry.data());
    environment.pointers_.push_back(nullptr);
    return environment;
  }
  [[nodiscard]] char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;  // into entries_, whose strings stay in place when it moves
};

class PosixProcessServices final : public ProcessServices {
 public:
  PosixProcessServices() { posix::reserveSpawnSlots(); }

  Result<std::unique_ptr<Process>> open(std::uint32_t pid, ProcessAccess /*access*/) override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
      return osError(ESRCH);
    }
    UniqueFd pidfd(pidfdOpen(static_cast<pid_t>(pid)));
    if (!pidfd.valid()) {
      // EINVAL: the id is that of a thread other than a process's main thread.
      return osError(errno == EINVAL ? ESRCH : errno);
    }
    auto process =
        std::make_unique<PosixProcess>(pid, std::move(pidfd), ProcessOrigin::Opened, std::nullopt);
    // Read while the process is surely there, as an open handle keeps the times readable.
    (void)process->creationTime();
    return std::unique_ptr<Process>(std::move(process));
  }

  Result<std::unique_ptr<HeldExecutable>> holdExecutable(const std::string& path) override {
    if (path.find('\0') != std::string::npos) return osError(EINVAL);
    // Walked from "/" and opened last, with O_NONBLOCK, once it is seen to be a regular file.
    TAVRUNE_ASSIGN_OR_RETURN(UniqueFd opened, posix::openTrustedFile(path));
    const int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return lastError();
    TAVRUNE_ASSIGN_OR_RETURN(auto fd, posix::aboveStandardStreams(std::move(opened)));
    return std::unique_ptr<HeldExecutable>(std::make_unique<PosixHeldExecutable>(std::move(fd)));
  }

  Result<SpawnedProcess> spawn(HeldExecutable& executable, const std::string& path,
                               const std::string& arg) override {
    if (path.find('\0') != std::string::npos || arg.find('\0') != std::string::npos) {
      return osError(EINVAL);
    }
    auto* held = dynamic_cast<PosixHeldExecutable*>(&executable);
    if (held == nullptr) return osError(EINVAL);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return lastError();
    auto errRead = posix::aboveStandardStreams(UniqueFd(pipeFds[0]));
    auto errWrite = posix::aboveStandardStreams(UniqueFd(pipeFds[1]));
    TAVRUNE_TRY(errRead);
    TAVRUNE_TRY(errWrite);

    // The core works in its own folder and finds programs only in the system's folders and its own.
    TAVRUNE_ASSIGN_OR_RETURN(const auto folder, coreFolderOf(*held));
    TAVRUNE_ASSIGN_OR_RETURN(const auto environment, ChildEnvironment::of(folder));
    TAVRUNE_ASSIGN_OR_RETURN(const pid_t child,
                             posix::spawnChild(held->fd(), path, arg, errWrite->get(),
                                               folder ? folder->fd.get() : -1, environment.get()));
    errWrite->reset();

    // Above the standard streams too: the next core would keep a handle on this one as its
    // standard input.
    UniqueFd opened(pidfdOpen(child));
    auto pidfd = opened.valid() ? posix::aboveStandardStreams(std::move(opened))
                                : Result<UniqueFd>(lastError());
    if (!pidfd) {
      ::kill(child, SIGKILL);
      int ignored = 0;
      while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
      }
      return pidfd.error();
    }
    const auto pid = static_cast<std::uint32_t>(child);
    // Not reaped yet, so /proc/{pid} is the child's for sure.
    auto time = posix::readProcessStartTime(pid);
    std::optional<std::uint64_t> creation;
    if (time) creation = *time;

    SpawnedProcess spawned;
    spawned.process =
        std::make_unique<PosixProcess>(pid, std::move(*pidfd), ProcessOrigin::Spawned, creation);
    spawned.standardError = std::make_unique<PipeReader>(std::move(*errRead));
    return spawned;
  }

  Result<std::string> finalPath(const std::string& path) override {
    if (path.find('\0') != std::string::npos) return osError(EINVAL);
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) return lastError();
    return std::string(resolved.get());
  }
};

}  // namespace

bool isNoSuchProcess(const Error& error) {
  return error.code == ESRCH;
}

bool isAccessDenied(const Error& error) {
  return error.code == EPERM || error.code == EACCES;
}

ProcessServices& systemProcesses() {
  static NoDestructor<PosixProcessServices> services;
  return *services;
}

}  // namespace tavrune::platform
