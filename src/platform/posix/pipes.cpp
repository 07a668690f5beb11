// Pipes as Unix-domain stream sockets in the abstract namespace (see platform/pipes.h).
#include "platform/pipes.h"
#include "platform/no_destructor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/os_error.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/unique_fd.h"
#include "platform/real_services.h"

namespace tavrune::platform {
namespace {

using posix::UniqueFd;

constexpr char kAbstractMark = '@';
// sun_path holds the leading NUL and then the name.
constexpr std::size_t kMaxNameBytes = sizeof(sockaddr_un{}.sun_path) - 1;
constexpr int kBacklog = 255;

Status checkName(std::string_view fullName) {
  if (fullName.size() < 2 || fullName.front() != kAbstractMark ||
      fullName.find('\0') != std::string_view::npos) {
    return osError(EINVAL);
  }
  if (fullName.size() - 1 > kMaxNameBytes) return osError(ENAMETOOLONG);
  return {};
}

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The abstract address of a checked name: a NUL, then the name without the "@".
SocketAddress abstractAddress(std::string_view fullName) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  const std::string_view name = fullName.substr(1);
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

const sockaddr* asSockaddr(const SocketAddress& a) {
  return reinterpret_cast<const sockaddr*>(&a.address);
}

Result<UniqueFd> streamSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return lastError();
  return fd;
}

Error socketTimedOut() {
  return plainError(kTimedOutText);
}

using SocketDeadline = std::chrono::steady_clock::time_point;

SocketDeadline socketDeadlineAfter(std::chrono::nanoseconds timeLimit) {
  return std::chrono::steady_clock::now() + std::max(timeLimit, std::chrono::nanoseconds::zero());
}

// Whole milliseconds until `deadline`, rounded up so that a wait never ends before it.
int pollMillisUntil(SocketDeadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or `deadline` has passed: true when ready (or when the
// socket has an error or a hang-up, which the next call reports).
Result<bool> socketReadyBefore(int fd, short events, SocketDeadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, pollMillisUntil(deadline));
    if (n > 0) return true;
    if (n == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;  // woke a moment early
    }
    if (errno != EINTR) return lastError();
  }
}

// The time limit of a blocking connect on a Unix-domain socket.
Status setConnectTimeLimit(int fd, std::chrono::nanoseconds timeLimit) {
  const auto micros = std::chrono::ceil<std::chrono::microseconds>(
      std::max(timeLimit, std::chrono::nanoseconds::zero()));
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(micros.count() / 1'000'000);
  limit.tv_usec = static_cast<suseconds_t>(micros.count() % 1'000'000);
  // A zero timeval means "no limit": the shortest limit is one microsecond.
  if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return lastError();
  return {};
}

class SocketStream final : public PipeStream {
 public:
  explicit SocketStream(UniqueFd fd) : fd_(std::move(fd)) {}

  Status readExact(std::span<std::byte> buffer, std::chrono::nanoseconds timeLimit) override {
    const SocketDeadline deadline = socketDeadlineAfter(timeLimit);
    std::size_t done = 0;
    while (done < buffer.size()) {
      TAVRUNE_ASSIGN_OR_RETURN(const bool ready, socketReadyBefore(fd_.get(), POLLIN, deadline));
      if (!ready) return socketTimedOut();
      const ssize_t n = ::recv(fd_.get(), buffer.data() + done, buffer.size() - done, MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // A peer that closed with data still unread resets the connection: its end all the same.
      if (n == 0 || errno == ECONNRESET) return plainError(kShortReadText);
      return lastError();
    }
    return {};
  }

  Status writeAll(std::span<const std::byte> bytes, std::chrono::nanoseconds timeLimit) override {
    const SocketDeadline deadline = socketDeadlineAfter(timeLimit);
    std::size_t done = 0;
    while (done < bytes.size()) {
      TAVRUNE_ASSIGN_OR_RETURN(const bool ready, socketReadyBefore(fd_.get(), POLLOUT, deadline));
      if (!ready) return socketTimedOut();
      const ssize_t n =
          ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n == 0) return plainError(kShortWriteText);
      return lastError();
    }
    return {};
  }

  Result<std::uint32_t> peerProcessId() const override {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return lastError();
    // An end whose peer the kernel does not know (never connected) reports pid 0.
    if (peer.pid <= 0) return osError(ENOTCONN);
    return static_cast<std::uint32_t>(peer.pid);
  }

 private:
  UniqueFd fd_;
};

class SocketListener final : public PipeListener {
 public:
  explicit SocketListener(UniqueFd fd) : fd_(std::move(fd)) {}

  Status setNonBlocking() override {
    const std::lock_guard lock(mutex_);
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) return lastError();
    return {};
  }

  Result<std::unique_ptr<PipeStream>> tryAccept() override {
    const std::lock_guard lock(mutex_);
    for (;;) {
      // Accepted sockets start blocking: O_NONBLOCK of the listener is not inherited.
      UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.valid()) {
        return std::unique_ptr<PipeStream>(std::make_unique<SocketStream>(std::move(connection)));
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unique_ptr<PipeStream>();
      if (errno == EINTR || errno == ECONNABORTED) continue;  // a client that came and went
      return lastError();
    }
  }

 private:
  std::mutex mutex_;
  UniqueFd fd_;  // under mutex_
};

class SocketPipes final : public PipeServices {
 public:
  std::string fullName(std::string_view name) const override {
    std::string out(1, kAbstractMark);
    out += name;
    return out;
  }

  Status checkServerName(std::string_view fullName) const override { return checkName(fullName); }
  Status checkClientName(std::string_view fullName) const override { return checkName(fullName); }

  Result<std::unique_ptr<PipeListener>> createListener(std::string_view fullName) override {
    TAVRUNE_TRY(checkName(fullName));
    TAVRUNE_ASSIGN_OR_RETURN(auto fd, streamSocket());
    const SocketAddress address = abstractAddress(fullName);
    if (::bind(fd.get(), asSockaddr(address), address.length) != 0) return lastError();
    if (::listen(fd.get(), kBacklog) != 0) return lastError();
    return std::unique_ptr<PipeListener>(std::make_unique<SocketListener>(std::move(fd)));
  }

  Result<std::unique_ptr<PipeStream>> openClient(std::string_view fullName,
                                                 std::chrono::nanoseconds timeLimit) override {
    TAVRUNE_TRY(checkName(fullName));
    TAVRUNE_ASSIGN_OR_RETURN(auto fd, streamSocket());
    // A blocking connect waits while the listener's backlog is full, as long as SO_SNDTIMEO
    // allows, and then fails with EAGAIN.
    TAVRUNE_TRY(setConnectTimeLimit(fd.get(), timeLimit));
    const SocketAddress address = abstractAddress(fullName);
    if (::connect(fd.get(), asSockaddr(address), address.length) != 0) {
      if (errno == EAGAIN) return socketTimedOut();
      return lastError();
    }
    return std::unique_ptr<PipeStream>(std::make_unique<SocketStream>(std::move(fd)));
  }
};

}  // namespace

PipeServices& systemPipes() {
  static NoDestructor<SocketPipes> pipes;
  return *pipes;
}

}  // namespace tavrune::platform
