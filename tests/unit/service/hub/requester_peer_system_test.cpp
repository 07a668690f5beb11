// The requester check on real processes and connections of this machine: the system's connection
// peer lookup and the system's start-time reading, as the owner routes use them.
//
// A process id that an ended owner had is made to come around inside a pid namespace of the
// test's own (with /proc mounted for it in a mount namespace of its own), where no other program
// takes ids: the namespace's first process plays the service, sets the namespace's last given id
// (/proc/sys/kernel/ns_last_pid) so that its next child gets the ended owner's id, and sends what
// it saw back to the test through a pipe. It needs the rights to make namespaces (root); without
// them the test is skipped.

#include "service/hub/requester_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/connection_peer.h"
#include "platform/posix/unique_fd.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "support/process_start_time.h"

namespace tavrune::hub {
namespace {

using platform::posix::UniqueFd;

// What the namespace's first process saw, sent to the test as one block of bytes.
struct ReuseReport {
  char skipped[200] = {};  // why the machine does not allow the scenario; empty when it ran
  char problem[200] = {};  // what went wrong in a scenario that could run
  std::uint32_t ownerPid = 0;
  std::uint64_t ownerStart = 0;
  std::uint32_t laterPid = 0;
  std::uint64_t laterStart = 0;
  std::uint32_t laterPeer = 0;  // the lookup's answer for the later process's connection; 0: none
  bool ownerPassed = false;     // the owner, alive, naming itself on its own connection
  bool laterPassedAsOwner = false;   // the later process naming the owner's (pid, start time)
  bool laterPassedAsItself = false;  // the later process naming its own (pid, start time)
};
static_assert(std::is_trivially_copyable_v<ReuseReport>);

// `what` with the text of `error` (0: none).
void describe(char (&into)[200], const char* what, int error = 0) {
  if (error == 0) {
    std::snprintf(into, sizeof into, "%s", what);
  } else {
    std::snprintf(into, sizeof into, "%s: %s", what, std::strerror(error));
  }
}

platform::Ipv4Endpoint reuseEndpointOf(const sockaddr_in& address) {
  platform::Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address.sin_addr.s_addr, 4);
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

// A child that connects to `address` when told to, then holds its connection until told to end.
// Only the child itself holds its client socket.
class ReuseClient {
 public:
  explicit ReuseClient(const sockaddr_in& address) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      char mark = 0;
      if (::read(go[0], &mark, 1) == 1) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          ::_exit(1);
        }
        while (::read(go[0], &mark, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(go[0]);
    go_.reset(go[1]);
  }
  ~ReuseClient() { end(); }
  ReuseClient(const ReuseClient&) = delete;
  ReuseClient& operator=(const ReuseClient&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  bool connect() { return go_.valid() && ::write(go_.get(), "g", 1) == 1; }
  // Lets the child end and waits for it.
  void end() {
    go_.reset();
    if (pid_ <= 0) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd go_;
};

// The next connection on `listener` as the service sees it, waiting at most 10 s for it.
std::optional<platform::TcpConnection> acceptWithin(int listener, UniqueFd& accepted) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, 10000) != 1) return std::nullopt;
  accepted.reset(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted.valid()) return std::nullopt;
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t localLength = sizeof local;
  socklen_t remoteLength = sizeof remote;
  if (::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
    return std::nullopt;
  }
  return platform::TcpConnection{reuseEndpointOf(local), reuseEndpointOf(remote)};
}

// Makes the namespace's next child get `pid`.
bool nextChildGets(pid_t pid) {
  const UniqueFd lastPid(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
  if (!lastPid.valid()) return false;
  const std::string text = std::to_string(pid - 1);
  return ::write(lastPid.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The scenario, run by the first process of the new pid namespace.
void runReuseScenario(ReuseReport& report) {
  // Mounts made here stay in this mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return describe(report.skipped, "mounting /proc for a new pid namespace", errno);
  }
  if (!UniqueFd(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC)).valid()) {
    return describe(report.skipped, "opening ns_last_pid for writing", errno);
  }

  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return describe(report.problem, "a loopback listener", errno);
  }
  const platform::ConnectionPeers& peers = platform::realSystem().connectionPeers;
  platform::ProcessServices& processes = platform::realSystem().processes;

  {
    // The owner: its identity is recorded while it lives, and its own request passes.
    ReuseClient owner(address);
    const auto start = testsupport::processStartTime(owner.pid());
    UniqueFd accepted;
    const auto connection = owner.connect() ? acceptWithin(listener.get(), accepted) : std::nullopt;
    if (owner.pid() <= 0 || !start || !connection) {
      return describe(report.problem, "the owner's connection or start time", errno);
    }
    report.ownerPid = static_cast<std::uint32_t>(owner.pid());
    report.ownerStart = *start;
    report.ownerPassed =
        connectionRequesterCheck(peers, processes, std::make_shared<ClientConnection>(*connection),
                                 UnknownPeer::Refuse)({report.ownerPid, *start});
  }  // the owner ends here, and is reaped

  // A later process with the owner's id. The start time counts in clock ticks: a child started in
  // the owner's tick is ended and another one made.
  std::optional<ReuseClient> later;
  for (int attempt = 0; attempt < 5000; ++attempt) {
    if (!nextChildGets(static_cast<pid_t>(report.ownerPid))) {
      return describe(report.problem, "writing ns_last_pid", errno);
    }
    later.emplace(address);
    const auto start = testsupport::processStartTime(later->pid());
    if (later->pid() == static_cast<pid_t>(report.ownerPid) && start &&
        *start != report.ownerStart) {
      report.laterStart = *start;
      break;
    }
    later.reset();
  }
  if (!later) {
    return describe(report.problem, "no later process got the owner's id");
  }
  report.laterPid = static_cast<std::uint32_t>(later->pid());
  UniqueFd accepted;
  const auto connection = later->connect() ? acceptWithin(listener.get(), accepted) : std::nullopt;
  if (!connection) return describe(report.problem, "the later process's connection", errno);
  report.laterPeer = peers.peerProcess(*connection).value_or(0);
  const RequesterCheck check = connectionRequesterCheck(
      peers, processes, std::make_shared<ClientConnection>(*connection), UnknownPeer::Refuse);
  report.laterPassedAsOwner = check({report.ownerPid, report.ownerStart});
  report.laterPassedAsItself = check({report.laterPid, report.laterStart});
}

// Runs the scenario in a new pid and mount namespace and answers what it saw, or nothing when no
// whole report came within 60 s.
std::optional<ReuseReport> reportFromNewPidNamespace() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  const pid_t outer = ::fork();
  if (outer < 0) return std::nullopt;
  if (outer == 0) {
    // Children of this process are made in the new pid namespace, the first one as its pid 1.
    ReuseReport report;
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      describe(report.skipped, "unshare(CLONE_NEWPID | CLONE_NEWNS)", errno);
      (void)!::write(writing.get(), &report, sizeof report);
      ::_exit(0);
    }
    const pid_t first = ::fork();
    if (first == 0) {
      runReuseScenario(report);
      (void)!::write(writing.get(), &report, sizeof report);
      ::_exit(0);  // the namespace's other processes end with it
    }
    if (first < 0) {
      describe(report.problem, "the namespace's first process", errno);
      (void)!::write(writing.get(), &report, sizeof report);
    } else {
      while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    ::_exit(0);
  }
  writing.reset();

  ReuseReport report;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&report);
  while (got < sizeof report) {
    pollfd ready{reading.get(), POLLIN, 0};
    if (::poll(&ready, 1, 60000) != 1) break;
    const ssize_t n = ::read(reading.get(), bytes + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof report) ::kill(outer, SIGKILL);
  while (::waitpid(outer, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof report) return std::nullopt;
  return report;
}

TEST(RequesterPeerSystemTest, AProcessThatGotAnEndedOwnersIdDoesNotPassAsTheOwner) {
  const auto report = reportFromNewPidNamespace();
  ASSERT_TRUE(report.has_value()) << "the namespace's first process sent no report";
  if (report->skipped[0] != '\0') GTEST_SKIP() << report->skipped;
  ASSERT_STREQ(report->problem, "");

  // While it lived, the owner's own request passed.
  EXPECT_TRUE(report->ownerPassed);
  // The later process has the owner's id, another start time, and the lookup names it.
  ASSERT_EQ(report->laterPid, report->ownerPid);
  ASSERT_NE(report->laterStart, report->ownerStart);
  EXPECT_EQ(report->laterPeer, report->ownerPid);
  EXPECT_TRUE(report->laterPassedAsItself);
  // Naming the ended owner's identity, it is refused: the start time differs.
  EXPECT_FALSE(report->laterPassedAsOwner);
}

}  // namespace
}  // namespace tavrune::hub
