// The Linux process services with real children: the test core, spawned from a held descriptor.
#include "platform/processes.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_environment.h"
#include "platform/os_error.h"
#include "platform/posix/spawn_child.h"
#include "platform/system.h"
#include "support/built_programs.h"

namespace tavrune::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Long enough never to be reached by a healthy test; it only keeps a broken one from hanging.
constexpr milliseconds kSafetyWait{60000};

// Reads until `lines` line breaks have arrived, or to the end of the stream when `lines` is 0.
std::string readFrom(ReadFile& file, std::size_t lines = 0) {
  std::string text;
  std::array<std::byte, 512> buffer{};
  for (;;) {
    const std::size_t want =
        lines == 0 ? buffer.size() : 1;  // byte by byte, so nothing past the last line is taken
    auto n = file.read(std::span(buffer).first(want));
    // A read error ends the text just as the end of the stream does. The caller then sees a
    // shorter text, and its comparison fails.
    if (!n || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
    // The test for equality relies on the reads of one byte: a larger read could bring two line
    // breaks at once and step over the wanted count.
    if (lines != 0 &&
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == lines) {
      return text;
    }
  }
}

// Read in binary, so the bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The present time in the units of `creationTime`: 100 ns steps since 1601. One second after the
// Unix epoch, for example, is 10000000 plus the offset.
std::uint64_t fileTimeNow() {
  const auto sinceUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(sinceUnix.count() / 100) + 116444736000000000ULL;
}

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes that run at the same time out of each other's
    // folders.
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tavrune-processes-" + std::to_string(random()));
    fs::create_directories(dir_);
  }

  void TearDown() override {
    // Children are ended and waited for before the folder goes, so none still runs from a file in
    // it and none is left as a zombie. A child that a test has already ended does no harm here,
    // since ending it again is success.
    for (auto& child : children_) {
      (void)child.process->terminate();
      (void)child.process->waitForever();
    }
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Spawns `binary` (the test core by default) with `arg`; the child is ended at tear-down.
  // Null, with the failure recorded, when that fails.
  SpawnedProcess* spawn(const std::string& arg,
                        const std::string& binary = tavrune::testsupport::kTestcoreBinary) {
    // The held executable is released when this function returns. The child runs on without it.
    auto held = services_.holdExecutable(binary);
    if (!held) {
      ADD_FAILURE() << "hold " << binary << ": " << held.error().fullText();
      return nullptr;
    }
    return spawnHeld(**held, binary, arg);
  }

  // Takes a handle from the caller, so a test can change what the path names between holding and
  // starting. The returned pointer leads into `children_`, which keeps ownership.
  SpawnedProcess* spawnHeld(HeldExecutable& held, const std::string& path, const std::string& arg) {
    auto spawned = services_.spawn(held, path, arg);
    if (!spawned) {
      ADD_FAILURE() << "spawn " << path << ": " << spawned.error().fullText();
      return nullptr;
    }
    return &children_.emplace_back(std::move(*spawned));
  }

  // A copy of the test core at `dir_/name` with the permission bits `mode`.
  fs::path copyOfCore(const std::string& name, fs::perms mode = fs::perms::owner_all) {
    // `copy_file` fails when the target exists, so a name can be used once per test. The bits are
    // then set outright, which makes them independent of the umask and of the original's mode.
    const fs::path copy = dir_ / name;
    fs::copy_file(tavrune::testsupport::kTestcoreBinary, copy);
    fs::permissions(copy, mode);
    return copy;
  }

  ProcessServices& services_ = realSystem().processes;
  fs::path dir_;
  std::deque<SpawnedProcess> children_;  // stable addresses
};

TEST_F(Processes, SpawnedCoreIsNamedByPidStartTimeAndCanonicalImage) {
  auto* core = spawn("err:up\\n");
  ASSERT_NE(core, nullptr);
  // The line shows that the core itself is running by now, so what is asked about the process
  // below is about the core. With no exit step in its argument it stays alive for the checks.
  ASSERT_EQ(readFrom(*core->standardError, 1), "up\n");

  const std::uint32_t pid = core->process->pid();
  EXPECT_NE(pid, 0U);
  EXPECT_NE(pid, static_cast<std::uint32_t>(::getpid()));

  auto started = core->process->creationTime();
  ASSERT_TRUE(started.ok()) << started.error().fullText();
  // One minute is 600000000 units. The margin is wide because the start time is put together from
  // whole boot seconds and clock ticks, and goes both ways because it may come out slightly early
  // or late.
  const std::uint64_t now = fileTimeNow();
  constexpr std::uint64_t kMinute = 60ULL * 10000000ULL;
  EXPECT_LT(*started, now + kMinute);
  EXPECT_GT(*started, now - kMinute);

  auto opened = services_.open(pid, ProcessAccess::QueryLimitedInformation);
  ASSERT_TRUE(opened.ok()) << opened.error().fullText();
  EXPECT_EQ((*opened)->pid(), pid);
  auto openedStarted = (*opened)->creationTime();
  ASSERT_TRUE(openedStarted.ok()) << openedStarted.error().fullText();
  // The time must be equal, not just close: an id can be used again, and the id together with the
  // start time is what tells two processes apart.
  EXPECT_EQ(*openedStarted, *started);

  // This test process began before the child it spawned.
  auto self = services_.open(static_cast<std::uint32_t>(::getpid()),
                             ProcessAccess::QueryLimitedInformation);
  ASSERT_TRUE(self.ok()) << self.error().fullText();
  auto selfStarted = (*self)->creationTime();
  ASSERT_TRUE(selfStarted.ok()) << selfStarted.error().fullText();
  // Equality is allowed because both processes may have started within the same tick.
  EXPECT_LE(*selfStarted, *started);

  // `canonical` resolves links, as do the paths the services report, so the comparison holds even
  // when the test core is reached through a link.
  const std::string canonical = fs::canonical(tavrune::testsupport::kTestcoreBinary).string();
  auto image = core->process->imagePath();
  ASSERT_TRUE(image.ok()) << image.error().fullText();
  EXPECT_EQ(*image, canonical);
  auto openedImage = (*opened)->imagePath();
  ASSERT_TRUE(openedImage.ok()) << openedImage.error().fullText();
  EXPECT_EQ(*openedImage, canonical);
  auto final = services_.finalPath(tavrune::testsupport::kTestcoreBinary);
  ASSERT_TRUE(final.ok()) << final.error().fullText();
  EXPECT_EQ(*final, canonical);
}

TEST_F(Processes, EveryArgumentArrivesAsExactlyOneArgument) {
  struct Case {
    std::string arg;
    std::string written;  // what the err step writes after the argument list
  };
  // The arguments carry the characters on which a shell or a joined command line would split or
  // strip. Without the C++ escapes, the second one ends in two backslashes, and the core's own err
  // step writes them as one.
  const std::vector<Case> cases = {
      {"args;err: two  words ;exit:0", " two  words "},
      {"args;err:\t\"quoted\" \\\\\" end\\\\;exit:0", "\t\"quoted\" \\\" end\\"},
      {"args;exit:0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto* core = spawn(c.arg);
    ASSERT_NE(core, nullptr);
    // The exit step ends the stream, so everything can be read. An argc of 2 is the path and the
    // one argument, so nothing was split or added.
    EXPECT_EQ(readFrom(*core->standardError),
              "argc=2\nargv[0]=" + std::string(tavrune::testsupport::kTestcoreBinary) +
                  "\nargv[1]=" + c.arg + "\n" + c.written);
  }
}

TEST_F(Processes, EmptyArgumentArrivesAsOneEmptyArgument) {
  auto* core = spawn("");
  ASSERT_NE(core, nullptr);
  // The count of 2 shows that the empty argument was passed and not dropped. Three lines are read
  // and no more, because no exit step is there to end the stream.
  EXPECT_EQ(readFrom(*core->standardError, 3),
            "testcore: started\ntestcore: argc=2\ntestcore: arg=\n");
}

// Starting a core leaves this process's memory as it was: no page it had written becomes
// copy-on-write, as every one does after a fork, so writing them again takes no faults.
TEST_F(Processes, StartingACoreLeavesThisProcesssPagesWritable) {
  if (posix::kChildIsForked) GTEST_SKIP() << "built with ThreadSanitizer, which forks the child";
  constexpr std::size_t kPages = 2048;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* memory =
      ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  (void)::madvise(memory, kPages * page, MADV_NOHUGEPAGE);  // a fault per page, not per 2 MiB
  // Volatile, because the values are never read back and the compiler could otherwise drop the
  // writes that this test measures.
  auto* bytes = static_cast<volatile char*>(memory);
  const auto writeEveryPage = [&](char value) {
    for (std::size_t i = 0; i < kPages; ++i)
      bytes[i * page] = value;
  };
  // Counts the faults of the calling thread alone, so other threads do not disturb the number.
  // Minor faults are those served without disk access, which includes copying a page after a fork.
  const auto faultsOfThisThread = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  // The first round faults every page in. A second round should then cost nothing, unless starting
  // the child took write access away.
  writeEveryPage(1);
  auto* core = spawn("exit:0");
  // Read after the start, so the faults of the start itself are not counted.
  const long before = faultsOfThisThread();
  writeEveryPage(2);
  const long faults = faultsOfThisThread() - before;
  ::munmap(memory, kPages * page);
  // Checked only now, after the memory has been given back, because a failed ASSERT returns at
  // once.
  ASSERT_NE(core, nullptr);
  // The limit is 512 faults. Pages left copy-on-write would cost about one each, 2048 in all,
  // while a few unrelated faults still pass.
  EXPECT_LT(faults, static_cast<long>(kPages / 4));
}

TEST_F(Processes, ExitCodeOfACoreThatEndsByItself) {
  // An exit code has eight bits on Linux, so 255 is the largest that can arrive unchanged.
  for (const std::uint32_t code : {0U, 7U, 255U}) {
    SCOPED_TRACE(code);
    auto* core = spawn("err:bye;exit:" + std::to_string(code));
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(readFrom(*core->standardError), "bye");
    // The stream can end a moment before the process does, so the end of the text is no proof that
    // `poll` would already find an exit code. This wait closes that gap.
    ASSERT_TRUE(core->process->waitForever().ok());
    auto state = core->process->poll();
    ASSERT_TRUE(state.ok()) << state.error().fullText();
    EXPECT_EQ(*state, ProcessState{ProcessExited{code}});
    auto ended = core->process->wait(milliseconds(0));
    ASSERT_TRUE(ended.ok());
    EXPECT_TRUE(*ended);
    // Ending a process that has already ended is success, and its code stays.
    EXPECT_TRUE(core->process->terminate().ok());
    EXPECT_EQ(*core->process->poll(), ProcessState{ProcessExited{code}});
  }
}

TEST_F(Processes, TerminatedCoreReportsTheKillSignal) {
  auto* core = spawn("err:up\\n");
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(readFrom(*core->standardError, 1), "up\n");
  auto before = core->process->poll();
  ASSERT_TRUE(before.ok()) << before.error().fullText();
  EXPECT_EQ(*before, ProcessState{ProcessRunning{}});
  auto notYet = core->process->wait(milliseconds(0));
  ASSERT_TRUE(notYet.ok());
  // A wait that runs out is a success that holds false. An error is kept for a wait that itself
  // failed.
  EXPECT_FALSE(*notYet);

  ASSERT_TRUE(core->process->terminate().ok());
  auto ended = core->process->wait(kSafetyWait);
  ASSERT_TRUE(ended.ok()) << ended.error().fullText();
  EXPECT_TRUE(*ended);
  auto after = core->process->poll();
  ASSERT_TRUE(after.ok()) << after.error().fullText();
  // A death by signal is reported as 128 plus the signal number. SIGKILL is 9, which gives 137, as
  // a shell would show it.
  EXPECT_EQ(*after, ProcessState{ProcessExited{128 + 9}});
  // Reading to the end returns because the dead core held the writing end, and it had written
  // nothing after its first line.
  EXPECT_EQ(readFrom(*core->standardError), "");

  EXPECT_TRUE(core->process->terminate().ok());
  EXPECT_EQ(*core->process->poll(), ProcessState{ProcessExited{128 + 9}});
}

TEST_F(Processes, OpenOfAProcessThatDoesNotExistIsNoSuchProcess) {
  constexpr std::uint32_t kUnusedPid = 4194300;  // at the kernel's upper limit for pids
  // The test rests on this id being free, so it is checked first and a failure here is not blamed
  // on `open`.
  ASSERT_FALSE(fs::exists("/proc/" + std::to_string(kUnusedPid)));
  // 0 and 4294967295 are no ids of processes one can open. As a signed id the latter is -1, and
  // `kill` takes 0 for the caller's group and -1 for nearly every process, so both must be turned
  // away here.
  for (const std::uint32_t pid : {0U, kUnusedPid, 4294967295U}) {
    SCOPED_TRACE(pid);
    auto opened = services_.open(pid, ProcessAccess::QueryLimitedInformation);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, ESRCH);
    EXPECT_EQ(opened.error().text, renderOsError(ESRCH));
    EXPECT_TRUE(isNoSuchProcess(opened.error()));
    EXPECT_FALSE(isAccessDenied(opened.error()));
  }
}

TEST_F(Processes, AnOpenedProcessNeverTakesTheExitStatusFromItsParent) {
  auto* core = spawn("err:up\\n");
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(readFrom(*core->standardError, 1), "up\n");
  // A second handle on the same process, made from its id. This process is the parent, but this
  // handle must behave as one held by a stranger would.
  auto opened =
      services_.open(core->process->pid(), ProcessAccess::Terminate | ProcessAccess::Synchronize);
  ASSERT_TRUE(opened.ok()) << opened.error().fullText();
  Process& other = **opened;
  EXPECT_EQ(*other.poll(), ProcessState{ProcessRunning{}});
  // Taken through the parent's handle. `other` is first asked for its time when the process is
  // gone, so it must by then hold a value from earlier.
  const std::uint64_t started = *core->process->creationTime();

  ASSERT_TRUE(other.terminate().ok());
  auto ended = other.wait(kSafetyWait);
  ASSERT_TRUE(ended.ok()) << ended.error().fullText();
  EXPECT_TRUE(*ended);
  // Only the parent learns the code.
  EXPECT_EQ(*other.poll(), ProcessState{ProcessExited{0}});
  // The order matters: `other` is asked while the child still waits for its parent. This poll
  // collects the status, after which the id is free for reuse and the checks below apply.
  EXPECT_EQ(*core->process->poll(), ProcessState{ProcessExited{128 + 9}});

  // Once reaped, the id may name another process: the time read while the process was there
  // stays, and what /proc would now say is refused.
  EXPECT_EQ(*other.creationTime(), started);
  auto image = other.imagePath();
  ASSERT_FALSE(image.ok());
  EXPECT_TRUE(isNoSuchProcess(image.error())) << image.error().fullText();
  EXPECT_TRUE(other.terminate().ok());
}

TEST_F(Processes, ChildInheritsNoDescriptorBeyondTheStandardStreams) {
  // Descriptors as a careless library leaves them: without close-on-exec.
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  // F_DUPFD gives the lowest free number from 10 upwards and leaves close-on-exec off. The socket
  // below gets a low number, so the child is tested against leaks in both ranges.
  const int file = ::fcntl(low, F_DUPFD, 10);
  ::close(low);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 10);
  ASSERT_GE(sock, 0);

  // Input and output are expected only if this process has them open, since a test runner may have
  // closed them. Descriptor 2 is there in any case, because the core's standard error is the
  // stream being read. With both open the line is "fds=0 1 2".
  std::string expected = "fds=";
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0) expected += std::to_string(fd) + " ";
  }
  expected += "2\n";
  auto* core = spawn("fds;exit:0");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(readFrom(*core->standardError), expected);
  ::close(sock);
  ::close(file);
}

// The child takes a copy of only the lowest few of its caller's descriptors (the slots the
// spawn moved what it needs into), not of a table the size of the caller's: its exec would
// otherwise close each of them while the caller waits. The kernel keeps a table's size across
// exec, so the child's FDSize tells how much of the caller's table it copied.
TEST_F(Processes, AChildCopiesOnlyTheLowestDescriptorsOfItsCallersTable) {
  if (posix::kChildIsForked) GTEST_SKIP() << "built with ThreadSanitizer: a fork copies the table";
  constexpr int kHeld = 3000;
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kHeld + 100) {
    GTEST_SKIP() << "the descriptor limit is below " << kHeld + 100;
  }
  const struct rlimit saved = limit;
  limit.rlim_cur = kHeld + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  const auto fdSize = [](const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("FDSize:")) return std::stoi(line.substr(7));
    }
    return -1;
  };
  auto* core = spawn("fds");
  for (const int fd : held)
    ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_NE(core, nullptr);
  ASSERT_GE(fdSize("self"), kHeld);
  EXPECT_EQ(readFrom(*core->standardError, 1).substr(0, 4), "fds=");
  const int copied = fdSize(std::to_string(core->process->pid()));
  EXPECT_GT(copied, 0);
  EXPECT_LE(copied, 256);
}

// Where a filter of system calls (a container's, say) refuses close_range and unshare, a child
// cannot take a table of its own: the start is made again with a copy of the whole table, and
// every later start goes that way. Run in a process of its own, since a filter cannot be lifted.
TEST_F(Processes, AChildStartsWhereItMayTakeNoTableOfItsOwn) {
  constexpr int kNoFilter = 10;
  const pid_t filtered = ::fork();
  ASSERT_GE(filtered, 0);
  if (filtered == 0) {
    // Each refused call fails with ENOSYS, as on a kernel without it.
    const auto load = [](std::uint32_t offset) {
      return sock_filter{static_cast<std::uint16_t>(BPF_LD | BPF_W | BPF_ABS), 0, 0, offset};
    };
    const auto jumpIf = [](std::uint32_t nr, std::uint8_t skip) {
      return sock_filter{static_cast<std::uint16_t>(BPF_JMP | BPF_JEQ | BPF_K), skip, 0, nr};
    };
    const auto answer = [](std::uint32_t action) {
      return sock_filter{static_cast<std::uint16_t>(BPF_RET | BPF_K), 0, 0, action};
    };
    std::array<sock_filter, 5> program{load(offsetof(seccomp_data, nr)), jumpIf(SYS_close_range, 2),
                                       jumpIf(SYS_unshare, 1), answer(SECCOMP_RET_ALLOW),
                                       answer(SECCOMP_RET_ERRNO | ENOSYS)};
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    const struct rlimit few { 256, 256 };  // closing without close_range walks up to the limit
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      std::_Exit(kNoFilter);
    }
    std::string expected = "fds=";
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
      if (::fcntl(fd, F_GETFD) >= 0) expected += std::to_string(fd) + " ";
    }
    expected += "2\n";
    for (int start = 0; start < 2; ++start) {
      auto held = services_.holdExecutable(tavrune::testsupport::kTestcoreBinary);
      if (!held) std::_Exit(11);
      auto spawned = services_.spawn(**held, tavrune::testsupport::kTestcoreBinary, "fds;exit:0");
      if (!spawned) {
        std::fprintf(stderr, "spawn: %s\n", spawned.error().fullText().c_str());
        std::_Exit(12);
      }
      const std::string written = readFrom(*spawned->standardError);
      if (written != expected) {
        std::fprintf(stderr, "the core wrote '%s'\n", written.c_str());
        std::_Exit(13);
      }
      if (!spawned->process->waitForever()) std::_Exit(14);
    }
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(filtered, &status, 0), filtered);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no filter of system calls can be set here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With standard input closed, every descriptor the spawn opens (the held file, the pipes, the
// core's folder, the handle on the child it keeps) would land on 0, which a child keeps: none
// may, so neither the first core nor the next has a standard input.
TEST_F(Processes, AClosedStandardInputStaysClosedInTheChild) {
  // -1 when the test runs with standard input closed already.
  const int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  if (saved >= 0) ::close(STDIN_FILENO);
  ASSERT_EQ(::fcntl(STDIN_FILENO, F_GETFD), -1);
  auto* first = spawn("fds;exit:0");
  auto* next = spawn("fds;exit:0");
  const bool stillClosed = ::fcntl(STDIN_FILENO, F_GETFD) == -1;
  if (saved >= 0) {
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
  }
  EXPECT_TRUE(stillClosed);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(next, nullptr);
  const std::string output = ::fcntl(STDOUT_FILENO, F_GETFD) >= 0 ? "1 " : "";
  EXPECT_EQ(readFrom(*first->standardError), "fds=" + output + "2\n");
  EXPECT_EQ(readFrom(*next->standardError), "fds=" + output + "2\n");
}

TEST_F(Processes, HoldExecutableRefusesWhatCannotBeRun) {
  struct Case {
    std::string path;
    int code;
  };
  // The third path passes its length, 8. Without it the text would end at the zero as "bad", and
  // the refusal would be for a missing file, not for the zero.
  const std::vector<Case> cases = {
      {(dir_ / "missing").string(), ENOENT},
      {dir_.string(), EACCES},
      {std::string("bad\0path", 8), EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto held = services_.holdExecutable(c.path);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().code, c.code);
    EXPECT_EQ(held.error().text, renderOsError(c.code));
  }
}

TEST_F(Processes, HeldExecutableReadsTheBytesOfTheFile) {
  auto held = services_.holdExecutable(tavrune::testsupport::kTestcoreBinary);
  ASSERT_TRUE(held.ok()) << held.error().fullText();
  // The held executable is itself a file to read from, so its bytes can be checked before it is
  // run, through the same handle.
  EXPECT_EQ(readFrom(**held), fileBytes(tavrune::testsupport::kTestcoreBinary));
  // Reading it to the end does not keep it from being run.
  auto* core = spawnHeld(**held, tavrune::testsupport::kTestcoreBinary, "err:ran;exit:0");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(readFrom(*core->standardError), "ran");
}

TEST_F(Processes, AHeldExecutableSaysWhetherOthersMayReadIt) {
  // The modes are 0700, 0740, 0704 and 0405. Only the read bit for others decides: the group's bit
  // in the second is not enough, and the last is readable although it lacks most of the owner's
  // rights.
  for (const auto& [mode, readable] : std::vector<std::pair<fs::perms, bool>>{
           {fs::perms::owner_all, false},
           {fs::perms::owner_all | fs::perms::group_read, false},
           {fs::perms::owner_all | fs::perms::others_read, true},
           {fs::perms::owner_read | fs::perms::others_read | fs::perms::others_exec, true}}) {
    // The mode is part of the name, as a decimal number, because a second copy to the same name
    // would fail. 0700, for example, gives "core-448".
    const fs::path copy = copyOfCore("core-" + std::to_string(static_cast<unsigned>(mode)), mode);
    auto held = services_.holdExecutable(copy.string());
    ASSERT_TRUE(held.ok()) << held.error().fullText();
    const auto got = (*held)->readableByEveryone();
    ASSERT_TRUE(got.ok()) << got.error().fullText();
    EXPECT_EQ(*got, readable) << copy;
  }
}

// Others can read a file by its path only when they may also search every folder on the way.
TEST_F(Processes, AHeldExecutableIsReadableByOthersOnlyThroughFoldersTheyMaySearch) {
  for (const auto& [folderMode, readable] : std::vector<std::pair<unsigned, bool>>{
           {0700, false}, {0750, false}, {0701, true}, {0755, true}}) {
    const fs::path folder = dir_ / ("folder-" + std::to_string(folderMode));
    fs::create_directory(folder);
    const fs::path file = folder / "core";
    fs::copy_file(tavrune::testsupport::kTestcoreBinary, file);
    fs::permissions(file, fs::perms(0644));
    fs::permissions(folder, fs::perms(folderMode));
    auto held = services_.holdExecutable(file.string());
    ASSERT_TRUE(held.ok()) << held.error().fullText();
    const auto got = (*held)->readableByEveryone();
    ASSERT_TRUE(got.ok()) << got.error().fullText();
    EXPECT_EQ(*got, readable) << std::oct << folderMode;
  }
}

// A file the kernel makes up is told apart from a stored one through the held descriptor.
TEST_F(Processes, AHeldExecutableSaysWhetherItLiesOnAPseudoFileSystem) {
  // By the process's own id: /proc/self is a link, which no path a caller names may go through.
  const std::string own = "/proc/" + std::to_string(::getpid());
  for (const auto& [path, pseudo] : std::vector<std::pair<std::string, bool>>{
           {own + "/stat", true}, {own + "/wchan", true}, {copyOfCore("stored").string(), false}}) {
    auto held = services_.holdExecutable(path);
    ASSERT_TRUE(held.ok()) << path << ": " << held.error().fullText();
    const auto got = (*held)->onPseudoFileSystem();
    ASSERT_TRUE(got.ok()) << got.error().fullText();
    EXPECT_EQ(*got, pseudo) << path;
  }
}

// The stamp read through the held descriptor stays while nothing writes the file and changes
// with a write.
TEST_F(Processes, AHeldExecutablesStampChangesWithAWrite) {
  const fs::path path = copyOfCore("stamped");
  auto held = services_.holdExecutable(path.string());
  ASSERT_TRUE(held.ok()) << held.error().fullText();
  const auto before = (*held)->stamp();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->size, fs::file_size(path));
  const auto again = (*held)->stamp();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *before);
  std::ofstream(path, std::ios::app) << "more";
  const auto after = (*held)->stamp();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->size, before->size + 4);
  EXPECT_GE(after->change, before->change);
}

TEST_F(Processes, AReopenedHeldExecutableReadsTheHeldFileAfterThePathWasReplaced) {
  const fs::path path = copyOfCore("core");
  auto held = services_.holdExecutable(path.string());
  ASSERT_TRUE(held.ok()) << held.error().fullText();
  // Taken before the path is replaced, since afterwards these bytes can no longer be reached by
  // name.
  const std::string original = fileBytes(path);
  std::array<std::byte, 16> head{};
  ASSERT_TRUE((*held)->read(head).ok());  // the held reader's position is not the new reader's

  // Written under another name and then renamed over the path. Writing to the path itself would
  // change the held file; a rename only gives its name to another one, and the held one lives on
  // while it is open.
  const fs::path replacement = dir_ / "replacement";
  std::ofstream(replacement) << "not the core";
  fs::rename(replacement, path);
  auto reopened = (*held)->reopenForReading();
  ASSERT_TRUE(reopened.ok()) << reopened.error().fullText();
  EXPECT_EQ(readFrom(**reopened), original);

  auto key = (*held)->fileKey();
  auto again = services_.holdExecutable(path.string());
  ASSERT_TRUE(key.ok() && again.ok());
  auto newKey = (*again)->fileKey();
  ASSERT_TRUE(newKey.ok());
  EXPECT_NE(*newKey, *key);  // the path names another file now
  held->reset();             // the reopened reader outlives the held executable
  auto later = services_.holdExecutable(path.string());
  ASSERT_TRUE(later.ok());
  // A second hold of the replacement gives the same key, so the key belongs to the file and not to
  // one handle on it.
  EXPECT_EQ((*later)->fileKey().value(), *newKey);
}

TEST_F(Processes, SpawnOfAFileWithoutExecutePermissionFailsWithEacces) {
  const fs::path copy = copyOfCore("core", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
  auto held = services_.holdExecutable(copy.string());
  ASSERT_TRUE(held.ok()) << held.error().fullText();
  // Holding needed no execute permission; starting does. No one has that bit here, so the start is
  // refused even for root, whom a missing read bit would not stop. The error has to come back from
  // `spawn` itself and not as the exit code of a child.
  auto spawned = services_.spawn(**held, copy.string(), "exit:0");
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().code, EACCES);
  EXPECT_EQ(spawned.error().text, renderOsError(EACCES));
}

TEST_F(Processes, NulInPathOrArgumentIsRefused) {
  auto held = services_.holdExecutable(tavrune::testsupport::kTestcoreBinary);
  ASSERT_TRUE(held.ok()) << held.error().fullText();
  // The system takes strings that end at the first zero. Unrefused, this path would shrink to "a"
  // and the argument below to "exit:0a", so something other than what was asked for would be
  // started.
  const std::string nul("a\0b", 3);
  for (const auto& [path, arg] : {std::pair<std::string, std::string>{nul, "exit:0"},
                                  std::pair<std::string, std::string>{
                                      tavrune::testsupport::kTestcoreBinary, "exit:0" + nul}}) {
    auto spawned = services_.spawn(**held, path, arg);
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error().code, EINVAL);
  }
}

TEST_F(Processes, WhatRunsIsTheHeldFileEvenWhenItsPathWasReplaced) {
  const fs::path core = copyOfCore("core");
  auto held = services_.holdExecutable(core.string());
  ASSERT_TRUE(held.ok()) << held.error().fullText();

  const fs::path other = dir_ / "other";
  fs::copy_file("/bin/true", other);
  fs::permissions(other, fs::perms::owner_all);
  // The rename leaves the held file's contents alone and only moves the name to the copy of
  // `/bin/true`. That program writes nothing, so the line read below can come only from the held
  // core.
  fs::rename(other, core);

  auto* spawned = spawnHeld(**held, core.string(), "err:held core\\n");
  ASSERT_NE(spawned, nullptr);
  EXPECT_EQ(readFrom(*spawned->standardError, 1), "held core\n");
  // The file that runs no longer has a name; Linux says so after its last one.
  auto image = spawned->process->imagePath();
  ASSERT_TRUE(image.ok()) << image.error().fullText();
  // The folder is made canonical because the temporary folder may itself be reached through a
  // link, while Linux reports the resolved path.
  EXPECT_EQ(*image, fs::canonical(dir_).string() + "/core (deleted)");
}

// This process's variable `name` set to `value` while the object lives, as it was afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr std::string_view kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kReportStart = "cwd;env:PATH;env:TAVRUNE_KEPT;exit:0";

// The core works in the folder that holds the held file, whatever the path it was named by, and
// finds programs only in the system's folders and its own; the rest of the environment is kept.
TEST_F(Processes, ACoreWorksInItsOwnFolderWithPathLimitedToTheSystemsAndItsOwn) {
  const fs::path folder = fs::canonical(dir_) / "core folder";
  fs::create_directory(folder);
  fs::copy_file(tavrune::testsupport::kTestcoreBinary, folder / "core");
  const fs::path moved = dir_ / "moved";
  fs::create_directory(moved);
  const ScopedVariable path("PATH", ("/tmp:" + std::string(kSystemPath)).c_str());
  const ScopedVariable kept("TAVRUNE_KEPT", "kept value");
  const std::string report = [](const fs::path& where) {
    return "cwd=" + where.string() + "\nPATH=" + std::string(kSystemPath) + ":" + where.string() +
           "\nTAVRUNE_KEPT=kept value\n";
  }(folder);

  // Named directly, and by a spelling with a detour through another folder.
  for (const fs::path& named : {folder / "core", moved / ".." / "core folder" / "core"}) {
    SCOPED_TRACE(named);
    auto* core = spawn(kReportStart, named.string());
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(readFrom(*core->standardError), report);
  }
  // Renamed into another folder while held: that folder is the core's now.
  auto held = services_.holdExecutable((folder / "core").string());
  ASSERT_TRUE(held.ok()) << held.error().fullText();
  fs::rename(folder / "core", moved / "core");
  auto* core = spawnHeld(**held, (folder / "core").string(), kReportStart);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(readFrom(*core->standardError), "cwd=" + moved.string() +
                                                "\nPATH=" + std::string(kSystemPath) + ":" +
                                                moved.string() + "\nTAVRUNE_KEPT=kept value\n");
}

// A held file that has no name left has no folder: the core works in the root folder, and PATH
// names only the system's folders.
TEST_F(Processes, ACoreWhoseFileHasNoNameLeftWorksInTheRootFolder) {
  const fs::path core = copyOfCore("core");
  auto held = services_.holdExecutable(core.string());
  ASSERT_TRUE(held.ok()) << held.error().fullText();
  fs::remove(core);
  const ScopedVariable kept("TAVRUNE_KEPT", "");
  auto* spawned = spawnHeld(**held, core.string(), kReportStart);
  ASSERT_NE(spawned, nullptr);
  EXPECT_EQ(readFrom(*spawned->standardError),
            "cwd=/\nPATH=" + std::string(kSystemPath) + "\nTAVRUNE_KEPT=\n");
}

// A folder whose name holds PATH's separator would be read as two folders: nothing starts.
TEST_F(Processes, ACoreInAFolderWhoseNameHoldsTheSeparatorOfPathIsNotStarted) {
  const fs::path folder = dir_ / "a:b";
  fs::create_directory(folder);
  fs::copy_file(tavrune::testsupport::kTestcoreBinary, folder / "core");
  auto held = services_.holdExecutable((folder / "core").string());
  ASSERT_TRUE(held.ok()) << held.error().fullText();
  auto spawned = services_.spawn(**held, (folder / "core").string(), "exit:0");
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().code, 0);
  EXPECT_EQ(spawned.error().text, kSeparatorInFolderText);
}

// A folder link in the path, re-pointed all along between a folder with the test core and one
// with another program (which would leave a file if it ever ran): the link is refused as itself
// whichever folder it names at the moment, so neither file is ever held through it and nothing
// runs; the test core is held by its own path all the while.
TEST_F(Processes, AFolderLinkRepointedInALoopIsRefusedAsItselfAndNothingRunsThroughIt) {
  const fs::path admitted = dir_ / "admitted";
  const fs::path foreign = dir_ / "foreign";
  fs::create_directory(admitted);
  fs::create_directory(foreign);
  fs::copy_file(tavrune::testsupport::kTestcoreBinary, admitted / "core");
  const fs::path ranMarker = dir_ / "foreign-ran";
  {
    std::ofstream script(foreign / "core");
    script << "#!/bin/sh\n: > '" << ranMarker.string() << "'\n";
  }
  fs::permissions(foreign / "core", fs::perms::owner_all);
  const std::string canonicalCore = fs::canonical(admitted / "core").string();
  auto direct = services_.holdExecutable(canonicalCore);
  ASSERT_TRUE(direct.ok()) << direct.error().fullText();

  const fs::path link = dir_ / "link";
  fs::create_directory_symlink(admitted, link);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (bool toForeign = true; !stop.load(); toForeign = !toForeign) {
      const fs::path next = dir_ / "link.next";
      std::error_code ignored;
      fs::remove(next, ignored);
      fs::create_directory_symlink(toForeign ? foreign : admitted, next, ignored);
      fs::rename(next, link, ignored);  // atomic: the link always names one of the two
      std::this_thread::yield();        // a loaded machine still runs the holds in between
    }
  });

  int held = 0;
  int otherwise = 0;
  for (int i = 0; i < 2000; ++i) {
    auto attempt = services_.holdExecutable((link / "core").string());
    if (attempt) {
      ++held;
    } else if (untrustedFolderOf(attempt.error()) != link.string()) {
      ++otherwise;
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(held, 0) << "files held through the link";
  EXPECT_EQ(otherwise, 0) << "holds refused for another reason than the link";
  auto* spawned = spawnHeld(**direct, canonicalCore, "err:held core\\n");
  ASSERT_NE(spawned, nullptr);
  EXPECT_EQ(readFrom(*spawned->standardError, 1), "held core\n");
  EXPECT_FALSE(fs::exists(ranMarker));
}

TEST_F(Processes, ImagePathThatIsNotUtf8IsRefused) {
  // The byte 0xff occurs nowhere in UTF-8, yet a Linux file name may contain it. Holding and
  // starting the file therefore work, and it is the image path that cannot be given as text.
  auto* core = spawn("err:up\\n", copyOfCore("core\xff").string());
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(readFrom(*core->standardError, 1), "up\n");
  auto image = core->process->imagePath();
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().code, EILSEQ);
}

// Meanwhile another thread opens and closes descriptors without close-on-exec, some of them
// among those a child copies: none reaches a child, and no child gets another's standard error.
TEST_F(Processes, CoresSpawnedFromSeveralThreadsAtOnceKeepTheirOwnStandardError) {
  constexpr int kThreads = 8;
  std::string streams = "fds=";
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0) streams += std::to_string(fd) + " ";
  }
  streams += "2\n";
  std::vector<std::string> written(kThreads);
  std::vector<std::uint32_t> codes(kThreads, 999);
  std::atomic<bool> spawning{true};
  const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // may be 0: it is not churned
  ASSERT_GE(base, 0);
  std::thread churn([&] {
    while (spawning) {
      // The lowest free number above the standard streams (a closed one of those stays closed).
      const int fd = ::fcntl(base, F_DUPFD, STDERR_FILENO + 1);
      if (fd >= 0) ::close(fd);
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto held = services_.holdExecutable(tavrune::testsupport::kTestcoreBinary);
      if (!held) return;
      auto spawned =
          services_.spawn(**held, tavrune::testsupport::kTestcoreBinary,
                          "err:core " + std::to_string(i) + "\\n;fds;exit:" + std::to_string(i));
      if (!spawned) return;
      written[static_cast<std::size_t>(i)] = readFrom(*spawned->standardError);
      if (!spawned->process->waitForever()) return;
      auto state = spawned->process->poll();
      if (state && std::holds_alternative<ProcessExited>(*state)) {
        codes[static_cast<std::size_t>(i)] = std::get<ProcessExited>(*state).code;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  spawning = false;
  churn.join();
  ::close(base);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(written[static_cast<std::size_t>(i)], "core " + std::to_string(i) + "\n" + streams);
    EXPECT_EQ(codes[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i));
  }
}

}  // namespace
}  // namespace tavrune::platform
