// Pipes as Unix-domain stream sockets in the abstract namespace (see platform/pipes.h).
#include "platform/pipes.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/os_error.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/unique_fd.h"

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

class SocketStream final : public PipeStream {
 public:
  explicit SocketStream(UniqueFd fd) : fd_(std::move(fd)) {}

  Status readExact(std::span<std::byte> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::recv(fd_.get(), buffer.data() + done, buffer.size() - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A peer that closed with data still unread resets the connection: its end all the same.
      if (n == 0 || errno == ECONNRESET) return Error{0, std::string(kShortReadText), {}};
      return lastError();
    }
    return {};
  }

  Status writeAll(std::span<const std::byte> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Error{0, std::string(kShortWriteText), {}};
      return lastError();
    }
    return {};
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
    if (Status valid = checkName(fullName); !valid) return valid.error();
    auto fd = streamSocket();
    if (!fd) return fd.error();
    const SocketAddress address = abstractAddress(fullName);
    if (::bind(fd->get(), asSockaddr(address), address.length) != 0) return lastError();
    if (::listen(fd->get(), kBacklog) != 0) return lastError();
    return std::unique_ptr<PipeListener>(std::make_unique<SocketListener>(std::move(fd).value()));
  }

  Result<std::unique_ptr<PipeStream>> openClient(std::string_view fullName) override {
    if (Status valid = checkName(fullName); !valid) return valid.error();
    auto fd = streamSocket();
    if (!fd) return fd.error();
    const SocketAddress address = abstractAddress(fullName);
    // A blocking connect waits while the listener's backlog is full.
    if (::connect(fd->get(), asSockaddr(address), address.length) != 0) return lastError();
    return std::unique_ptr<PipeStream>(std::make_unique<SocketStream>(std::move(fd).value()));
  }
};

}  // namespace

PipeServices& systemPipes() {
  static SocketPipes pipes;
  return pipes;
}

}  // namespace tavrune::platform
