#include "platform/posix/spawn_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "platform/os_error.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/unique_fd.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tavrune::platform::posix {
namespace {

// Everything the child needs, prepared before the fork: the child must not allocate.
struct ChildPlan {
  int executable;
  int standardError;
  int status;  // write end of the pipe that carries a failed exec's errno
  int highestDescriptor;
  char* const* argv;
  char* const* envp;
};

void keepAcrossExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) != 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

void closeOthersAtExec(int highest) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd <= highest; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

[[noreturn]] void failChild(int status, int code) {
  const char* bytes = reinterpret_cast<const char*>(&code);
  std::size_t left = sizeof code;
  while (left > 0) {
    const ssize_t n = ::write(status, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  // Handlers belong to the parent's code; reset them before anything can be delivered.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and reserved ones
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  keepAcrossExec(STDIN_FILENO);
  keepAcrossExec(STDOUT_FILENO);
  if (::dup2(plan.standardError, STDERR_FILENO) < 0) failChild(plan.status, errno);
  closeOthersAtExec(plan.highestDescriptor);

  ::syscall(SYS_execveat, plan.executable, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  failChild(plan.status, errno);
}

int highestDescriptor() {
  constexpr rlim_t kCap = 1 << 20;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > kCap) {
    return static_cast<int>(kCap);
  }
  return static_cast<int>(limit.rlim_cur);
}

void reap(pid_t pid) {
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// Blocks until the child has exec'd (end of file) or reported why it could not (its errno).
Result<int> readExecOutcome(int status) {
  int code = 0;
  char* bytes = reinterpret_cast<char*>(&code);
  std::size_t got = 0;
  while (got < sizeof code) {
    const ssize_t n = ::read(status, bytes + got, sizeof code - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return 0;
  if (got < sizeof code) return osError(EIO);
  return code;
}

}  // namespace

Result<UniqueFd> aboveStandardStreams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved.valid()) return lastError();
  return moved;
}

Result<pid_t> forkExec(int executable, const std::string& path, const std::string& arg,
                       int standardError) {
  std::string pathCopy = path;
  std::string argCopy = arg;
  const std::array<char*, 3> argv{pathCopy.data(), argCopy.data(), nullptr};

  int statusPipe[2];
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) return lastError();
  auto statusRead = aboveStandardStreams(UniqueFd(statusPipe[0]));
  auto statusWrite = aboveStandardStreams(UniqueFd(statusPipe[1]));
  TAVRUNE_TRY(statusRead);
  TAVRUNE_TRY(statusWrite);

  const ChildPlan plan{executable,          standardError, statusWrite->get(),
                       highestDescriptor(), argv.data(),   environ};

  // With every signal blocked across the fork, no handler of the parent can run in the child
  // before the child has reset them.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return osError(forkError);

  statusWrite->reset();
  auto outcome = readExecOutcome(statusRead->get());
  if (!outcome) {
    ::kill(pid, SIGKILL);
    reap(pid);
    return outcome.error();
  }
  if (*outcome != 0) {
    reap(pid);
    return osError(*outcome);
  }
  return pid;
}

}  // namespace tavrune::platform::posix
