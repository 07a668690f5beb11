#include "platform/posix/spawn_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <optional>

#include "platform/no_destructor.h"
#include "platform/os_error.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/unique_fd.h"

#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tavrune::platform::posix {
namespace {

// Everything the child needs, prepared before it starts: the child must not allocate.
struct ChildPlan {
  int executable;
  int standardError;
  int status;  // write end of the pipe that carries a failed exec's errno
  int highestDescriptor;
  int workingFolder;  // -1: the root folder
  // The child shares the caller's descriptor table and copies only those below this (-1: it
  // has a copy of the whole table already).
  int keepBelow;
  char* const* argv;
  char* const* envp;
};

// The child runs on a stack of its own in the parent's memory (CLONE_VM) while the thread that
// started it waits (CLONE_VFORK), so that starting it copies no page tables and leaves the
// parent's pages writable: a fork would mark every page of the service copy-on-write, and every
// thread would then take a fault on its next write to each of them. The child must therefore
// change nothing the parent uses: it makes system calls only, through syscall(2), which no
// sanitizer intercepts, and its own code is not instrumented. The one thing of the parent's it
// writes is the calling thread's errno (the child runs on that thread's thread-local storage),
// when one of its calls fails; the calling thread reads errno after the clone only when the
// clone itself failed, and then no child ran. The signal dispositions it resets are its own (no
// CLONE_SIGHAND). Where `kChildIsForked`, the same child runs in a fork.
#define TAVRUNE_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

constexpr std::size_t kChildStackBytes = std::size_t{64} * 1024;
// Read-only data: the child may read it.
constexpr char kRootFolder[] = "/";

// The kernel's sigaction, as rt_sigaction(2) takes it: all zero is SIG_DFL, no flags, no mask.
struct KernelSigaction {
  void* handler = nullptr;
  unsigned long flags = 0;
  void* restorer = nullptr;
  unsigned long mask = 0;
};

TAVRUNE_CHILD_CODE long childCall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                                  long e = 0) {
  return ::syscall(number, a, b, c, d, e);
}

TAVRUNE_CHILD_CODE void keepAcrossExec(int fd) {
  const long flags = childCall(SYS_fcntl, fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) != 0)
    childCall(SYS_fcntl, fd, F_SETFD, flags & ~FD_CLOEXEC);
}

// What a child reports when it could take no table of its own (a filter of system calls may
// refuse both ways): the caller then starts it again with a copy of the whole table.
constexpr int kNoOwnTable = -1;

// Until this returns, the child shares the caller's descriptor table and must change nothing in
// it. Kernels before 5.9 copy the whole table, whose descriptors are then closed at exec.
TAVRUNE_CHILD_CODE bool takeOwnDescriptorTable(int keepBelow) {
  if (keepBelow < 0) return true;
  if (childCall(SYS_close_range, keepBelow, ~0U, CLOSE_RANGE_UNSHARE) == 0) return true;
  return childCall(SYS_unshare, CLONE_FILES) == 0;
}

TAVRUNE_CHILD_CODE void closeOthersAtExec(int highest) {
  if (childCall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd <= highest; ++fd) {
    const long flags = childCall(SYS_fcntl, fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
      childCall(SYS_fcntl, fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

[[noreturn]] TAVRUNE_CHILD_CODE void failChild(int status, int code) {
  const char* bytes = reinterpret_cast<const char*>(&code);
  std::size_t left = sizeof code;
  while (left > 0) {
    const long n =
        childCall(SYS_write, status, reinterpret_cast<long>(bytes), static_cast<long>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  for (;;) {
    childCall(SYS_exit_group, 127);
  }
}

TAVRUNE_CHILD_CODE int runChild(void* argument) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(argument);
  // Handlers belong to the parent's code; reset them before anything can be delivered.
  const KernelSigaction defaults;
  for (int sig = 1; sig < NSIG; ++sig) {
    // Fails harmlessly for SIGKILL and SIGSTOP.
    childCall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&defaults), 0, sizeof defaults.mask);
  }
  const unsigned long none = 0;
  childCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  if (!takeOwnDescriptorTable(plan.keepBelow)) failChild(plan.status, kNoOwnTable);

  const long entered = plan.workingFolder >= 0
                           ? childCall(SYS_fchdir, plan.workingFolder)
                           : childCall(SYS_chdir, reinterpret_cast<long>(kRootFolder));
  if (entered < 0) failChild(plan.status, errno);

  keepAcrossExec(STDIN_FILENO);
  keepAcrossExec(STDOUT_FILENO);
  if (childCall(SYS_dup3, plan.standardError, STDERR_FILENO, 0) < 0) failChild(plan.status, errno);
  closeOthersAtExec(plan.highestDescriptor);

  childCall(SYS_execveat, plan.executable, reinterpret_cast<long>(""),
            reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp), AT_EMPTY_PATH);
  failChild(plan.status, errno);
}

// The child's stack, with a guard page below it: mapped at the first start and kept, since the
// child is done with it once its caller goes on. Unmapping it after each start would interrupt
// every processor running one of the service's threads (to drop the mapping from its TLB) and
// the next start would fault its pages in again.
class ChildStack {
 public:
  ChildStack()
      : base_(::mmap(nullptr, kChildStackBytes + kGuardBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {
    if (base_ != MAP_FAILED && ::mprotect(base_, kGuardBytes, PROT_NONE) != 0) {
      ::munmap(base_, kChildStackBytes + kGuardBytes);
      base_ = MAP_FAILED;
    }
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != MAP_FAILED) ::munmap(base_, kChildStackBytes + kGuardBytes);
  }
  [[nodiscard]] bool valid() const { return base_ != MAP_FAILED; }
  // Stacks grow down: the child starts at the top.
  [[nodiscard]] void* top() const {
    return static_cast<char*>(base_) + kGuardBytes + kChildStackBytes;
  }

 private:
  static constexpr std::size_t kGuardBytes = 4096;
  void* base_;
};

// The descriptors a start moves what its child needs into (the program, its standard error, the
// exec-status pipe, its working folder). They are opened on /dev/null once, as early as the
// process can (so they are among its lowest), and always hold a descriptor, so that no other
// thread's open lands on one. The child shares the caller's table and copies only the
// descriptors up to the highest slot: each descriptor a child copies is one more its exec closes
// while the caller waits, and the service may hold hundreds (connections, held files, waiting
// requests' process handles).
class SpawnSlots {
 public:
  static constexpr std::size_t kExecutable = 0;
  static constexpr std::size_t kStandardError = 1;
  static constexpr std::size_t kStatus = 2;
  static constexpr std::size_t kWorkingFolder = 3;

  SpawnSlots() {
    const auto opened = [] {
      return aboveStandardStreams(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    };
    auto null = opened();
    if (!null) return;
    null_ = std::move(*null);
    for (auto& slot : slots_) {
      auto fd = opened();
      if (!fd) return;
      slot = std::move(*fd);
    }
    broken_ = !stack_.valid();
  }
  SpawnSlots(const SpawnSlots&) = delete;
  SpawnSlots& operator=(const SpawnSlots&) = delete;
  ~SpawnSlots() = default;

  // The process's one set, made at the first call and kept for the life of the process.
  static SpawnSlots& instance() {
    static NoDestructor<SpawnSlots> slots;
    return *slots;
  }

  // Serializes the starts: one set of slots, one kept stack.
  std::mutex& mutex() { return mutex_; }
  [[nodiscard]] int fd(std::size_t slot) const { return slots_[slot].get(); }
  // Everything below this is copied into the child.
  [[nodiscard]] int end() const {
    int highest = null_.get();
    for (const auto& slot : slots_)
      highest = std::max(highest, slot.get());
    return highest + 1;
  }
  ChildStack& stack() { return stack_; }

  Status fill(std::size_t slot, int fd) {
    if (::dup3(fd, slots_[slot].get(), O_CLOEXEC) < 0) return lastError();
    return {};
  }

  // Puts /dev/null back, which drops the caller's copies of what the child was given (the
  // status pipe's write end among them, which the caller must not hold while it waits for the
  // exec). A slot that cannot be put back is closed and the slots are not used again.
  void clear() {
    for (auto& slot : slots_) {
      if (::dup3(null_.get(), slot.get(), O_CLOEXEC) < 0) {
        slot.reset();
        broken_ = true;
      }
    }
  }
  // Under mutex(): false when a slot could not be opened (starts then copy the whole table and
  // map a stack each) or could not be put back.
  [[nodiscard]] bool usable() const { return !broken_; }
  // For a process in which a child cannot take a table of its own.
  void retire() {
    const std::lock_guard lock(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  UniqueFd null_;
  std::array<UniqueFd, 4> slots_;
  ChildStack stack_;
  bool broken_ = true;  // under mutex_ once made
};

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

namespace {

// With every signal blocked across the clone, no handler of the parent can run in the child
// before the child has reset them. Returns once the child has exec'd or ended.
Result<pid_t> cloneChild(ChildPlan& plan, void* stackTop, int sharing) {
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = -1;
  if constexpr (kChildIsForked) {
    static_cast<void>(stackTop);
    static_cast<void>(sharing);
    pid = ::fork();
    if (pid == 0) runChild(&plan);
  } else {
    pid = ::clone(runChild, stackTop, CLONE_VM | CLONE_VFORK | sharing | SIGCHLD, &plan);
  }
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return osError(cloneError);
  return pid;
}

// Moves what the child needs into the slots, points `plan` at them, starts the child sharing the
// table, and puts the slots back whatever happened.
Result<pid_t> startThroughSlots(SpawnSlots& slots, ChildPlan& plan) {
  Status filled = slots.fill(SpawnSlots::kExecutable, plan.executable);
  if (filled) filled = slots.fill(SpawnSlots::kStandardError, plan.standardError);
  if (filled) filled = slots.fill(SpawnSlots::kStatus, plan.status);
  if (filled && plan.workingFolder >= 0) {
    filled = slots.fill(SpawnSlots::kWorkingFolder, plan.workingFolder);
  }
  if (!filled) {
    slots.clear();
    return filled.error();
  }
  plan.executable = slots.fd(SpawnSlots::kExecutable);
  plan.standardError = slots.fd(SpawnSlots::kStandardError);
  plan.status = slots.fd(SpawnSlots::kStatus);
  if (plan.workingFolder >= 0) plan.workingFolder = slots.fd(SpawnSlots::kWorkingFolder);
  plan.keepBelow = slots.end();
  auto pid = cloneChild(plan, slots.stack().top(), CLONE_FILES);
  slots.clear();
  return pid;
}

Result<pid_t> startChild(ChildPlan& plan) {
  SpawnSlots& slots = SpawnSlots::instance();
  const std::lock_guard lock(slots.mutex());
  if (slots.usable()) return startThroughSlots(slots, plan);
  // The whole table is copied, and a stack mapped for this start.
  std::optional<ChildStack> stack;
  if constexpr (!kChildIsForked) {
    stack.emplace();
    if (!stack->valid()) return lastError();
  }
  return cloneChild(plan, stack ? stack->top() : nullptr, 0);
}

}  // namespace

void reserveSpawnSlots() {
  static_cast<void>(SpawnSlots::instance());
}

Result<pid_t> spawnChild(int executable, const std::string& path, const std::string& arg,
                         int standardError, int workingFolder, char* const* environment) {
  std::string pathCopy = path;
  std::string argCopy = arg;
  const std::array<char*, 3> argv{pathCopy.data(), argCopy.data(), nullptr};

  // At most twice: again with the whole table when the child could not take a table of its own.
  for (;;) {
    int statusPipe[2];
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) return lastError();
    auto statusRead = aboveStandardStreams(UniqueFd(statusPipe[0]));
    auto statusWrite = aboveStandardStreams(UniqueFd(statusPipe[1]));
    TAVRUNE_TRY(statusRead);
    TAVRUNE_TRY(statusWrite);

    ChildPlan plan{.executable = executable,
                   .standardError = standardError,
                   .status = statusWrite->get(),
                   .highestDescriptor = highestDescriptor(),
                   .workingFolder = workingFolder,
                   .keepBelow = -1,
                   .argv = argv.data(),
                   .envp = environment};
    TAVRUNE_ASSIGN_OR_RETURN(const pid_t pid, startChild(plan));
    // The slots dropped their copy of the write end: the read below ends at the child's exec.
    statusWrite->reset();
    auto outcome = readExecOutcome(statusRead->get());
    if (!outcome) {
      ::kill(pid, SIGKILL);
      reap(pid);
      return outcome.error();
    }
    if (*outcome == 0) return pid;
    reap(pid);
    if (*outcome != kNoOwnTable || plan.keepBelow < 0) return osError(*outcome);
    SpawnSlots::instance().retire();
  }
}

}  // namespace tavrune::platform::posix
