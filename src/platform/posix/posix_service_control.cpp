#include "platform/posix/posix_service_control.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/os_error.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/unique_fd.h"

namespace tavrune::platform::posix {
namespace {

constexpr std::uint32_t kServiceControlStop = 1;
constexpr std::uint32_t kStateStopped = 1;
constexpr std::uint32_t kStateStopPending = 3;
constexpr std::uint32_t kStateRunning = 4;

// Sends one datagram to the systemd notify socket, if there is one.
Status notifySystemd(std::string_view message) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || socketPath[0] == '\0') return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socketPath);
  if (length >= sizeof addr.sun_path) return osError(ENAMETOOLONG);
  std::memcpy(addr.sun_path, socketPath, length);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return lastError();
  const auto addrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr), addrLength) < 0) {
    return lastError();
  }
  return {};
}

}  // namespace

Status PosixServiceControl::runDispatcher(const std::string& serviceName, ServiceMainFn main) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked here, before any other thread exists, so that every thread inherits the mask and
  // the signals reach only the wait below.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
    return osError(rc);
  }

  // A closed standard error or socket must fail the write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // The dispatcher sleeps until a stop signal arrives or the service main has returned (which
  // the service thread tells through `mainReturned`); it never wakes up to look in between.
  UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!signals.valid()) return lastError();
  UniqueFd mainReturned(::eventfd(0, EFD_CLOEXEC));
  if (!mainReturned.valid()) return lastError();

  std::atomic<bool> finished{false};
  std::thread serviceThread;
  try {
    serviceThread = std::thread([&] {
      main({serviceName});
      finished = true;
      const std::uint64_t one = 1;
      while (::write(mainReturned.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::system_error& e) {
    return osError(e.code().value());
  }

  while (!finished) {
    pollfd ready[2] = {{signals.get(), POLLIN, 0}, {mainReturned.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) continue;  // EINTR; nothing else can fail on two valid fds
    if ((ready[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo received{};
    if (::read(signals.get(), &received, sizeof received) !=
        static_cast<ssize_t>(sizeof received)) {
      continue;
    }
    if (received.ssi_signo != SIGTERM && received.ssi_signo != SIGINT) continue;
    ControlHandlerFn handler;
    {
      const std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(kServiceControlStop, 0);
  }
  serviceThread.join();
  return {};
}

Result<StatusHandle> PosixServiceControl::registerControlHandler(const std::string&,
                                                                 ControlHandlerFn handler) {
  const std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  return StatusHandle{1};
}

Status PosixServiceControl::setStatus(StatusHandle, const ServiceStatus& status) {
  {
    const std::lock_guard lock(mutex_);
    lastStatus_ = status;
  }
  switch (status.currentState) {
    case kStateRunning:
      return notifySystemd("READY=1");
    case kStateStopPending:
      return notifySystemd("STOPPING=1");
    default:
      return {};
  }
}

int PosixServiceControl::exitStatus() const {
  const std::lock_guard lock(mutex_);
  const bool clean = lastStatus_ && lastStatus_->currentState == kStateStopped &&
                     lastStatus_->win32ExitCode == 0 && lastStatus_->serviceSpecificExitCode == 0;
  return clean ? 0 : 1;
}

}  // namespace tavrune::platform::posix
