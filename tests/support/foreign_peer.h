#pragma once
// Another process at one end of a native pipe (an abstract Unix-domain socket), for the tests
// that show what the pipe probe does with a stranger. Linux only.
//
// `ForeignPeer::connectTo(name)` forks a child that connects to "@{name}" and sends nothing;
// `ForeignPeer::listenOn(name)` forks a child that listens on "@{name}" and takes one connection.
// Either returns once the child is connected or listening (or failed: `ready()` is false). The
// child then reads its connection until its end and passes on every byte it got; `end` waits for
// that end and answers the bytes and how the connection ended: in order (the other side closed
// it) or not (reset: never accepted, or closed with data unread). The child closes every descriptor
// it inherited but its own two, so that it holds no end of the parent's pipes, and uses system
// calls only (it is forked from a process with threads). The guard kills and reaps the child when
// it goes.
//
// Thread safety: one thread uses a ForeignPeer.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tavrune::testsupport {

class ForeignPeer {
 public:
  static ForeignPeer connectTo(std::string_view name) { return ForeignPeer(name, Role::Connect); }
  static ForeignPeer listenOn(std::string_view name) { return ForeignPeer(name, Role::Listen); }

  ForeignPeer(const ForeignPeer&) = delete;
  ForeignPeer& operator=(const ForeignPeer&) = delete;
  ForeignPeer(ForeignPeer&& other) noexcept
      : pid_(other.pid_), report_(other.report_), ready_(other.ready_) {
    other.pid_ = -1;
    other.report_ = -1;
  }
  ForeignPeer& operator=(ForeignPeer&&) = delete;
  ~ForeignPeer() {
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  struct End {
    std::string received;
    bool orderly = false;
  };

  // The end of the child's connection, or nothing when it has not ended within `limit`.
  [[nodiscard]] std::optional<End> end(std::chrono::milliseconds limit) {
    End out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{report_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(report_, chunk, sizeof chunk);
      if (n > 0) out.received.append(chunk, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) return std::nullopt;
      if (n != 0) continue;
      int status = 0;
      if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
      pid_ = -1;
      out.orderly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return out;
    }
  }

 private:
  enum class Role { Connect, Listen };

  ForeignPeer(std::string_view name, Role role) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t size = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), size);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      runChild(fds[1], address, length, role);
    }
    ::close(fds[1]);
    report_ = fds[0];
    if (pid_ < 0) return;
    char mark = 0;
    ready_ = ::read(report_, &mark, 1) == 1 && mark == 'r';
  }

  // The child: system calls only, then _exit.
  [[noreturn]] static void runChild(int report, const sockaddr_un& address, socklen_t length,
                                    Role role) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != report) ::close(fd);
    }
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    int connection = -1;
    if (role == Role::Connect) {
      if (sock < 0 || ::connect(sock, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        (void)!::write(report, "e", 1);
        ::_exit(1);
      }
      connection = sock;
      (void)!::write(report, "r", 1);
    } else {
      if (sock < 0 || ::bind(sock, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
          ::listen(sock, 4) != 0) {
        (void)!::write(report, "e", 1);
        ::_exit(1);
      }
      (void)!::write(report, "r", 1);
      connection = ::accept(sock, nullptr, nullptr);
    }
    char chunk[256];
    for (;;) {
      const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      if (n > 0) {
        (void)!::write(report, chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ::_exit(n == 0 ? 0 : 2);  // the end of the connection: the report pipe closes
    }
  }

  pid_t pid_ = -1;
  int report_ = -1;
  bool ready_ = false;
};

}  // namespace tavrune::testsupport
