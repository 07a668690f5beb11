#include "platform/connection_peer.h"

#include <charconv>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/no_destructor.h"
#include "platform/posix/tcp_socket_inode.h"
#include "platform/posix/unique_fd.h"
#include "platform/real_services.h"

namespace tavrune::platform {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The whole name must be a non-zero 32-bit number: "123" gives 123, while "self", "12a" and "0"
// give nullopt, which filters the entries of /proc that are not processes.
std::optional<std::uint32_t> numericEntry(const char* name) {
  std::uint32_t value = 0;
  const char* end = name + std::char_traits<char>::length(name);
  const auto [stop, error] = std::from_chars(name, end, value);
  if (error != std::errc{} || stop != end || value == 0) return std::nullopt;
  return value;
}

// Whether one of the descriptors in /proc/{pid}/fd is the socket `link` ("socket:[inode]").
bool processHoldsSocket(int procDir, const char* pid, const std::string& link) {
  const std::string fdPath = std::string(pid) + "/fd";
  posix::UniqueFd fdDirFd(
      ::openat(procDir, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  // A process that has exited or whose descriptors may not be listed counts as not holding the
  // socket.
  if (!fdDirFd.valid()) return false;
  const int fdDir = fdDirFd.get();
  // fdopendir takes the descriptor over only on success, so the UniqueFd keeps it until then. The
  // number in fdDir stays usable for readlinkat while `entries` lives.
  UniqueDir entries(::fdopendir(fdDir));
  if (!entries) return false;
  (void)fdDirFd.release();  // the DIR owns it now
  // The longest link sought has 29 bytes: "socket:[", up to 20 digits and "]". A longer target is
  // cut at 64 bytes and fails the length test. readlinkat writes no terminating NUL, hence the
  // comparison by length.
  char target[64];
  while (const dirent* entry = ::readdir(entries.get())) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t length = ::readlinkat(fdDir, entry->d_name, target, sizeof(target));
    if (length > 0 && static_cast<std::size_t>(length) == link.size() &&
        link.compare(0, link.size(), target, static_cast<std::size_t>(length)) == 0) {
      return true;
    }
  }
  return false;
}

class ProcConnectionPeers final : public ConnectionPeers {
 public:
  std::optional<std::uint32_t> peerProcess(const TcpConnection& connection) const override {
    // The client's socket: its local endpoint is the service's remote one.
    const auto inode = posix::tcpSocketInode(connection.remote, connection.local);
    if (!inode) return std::nullopt;
    const std::string link = "socket:[" + std::to_string(*inode) + "]";

    posix::UniqueFd procFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procFd.valid()) return std::nullopt;
    const int procDir = procFd.get();
    UniqueDir processes(::fdopendir(procDir));
    if (!processes) return std::nullopt;
    (void)procFd.release();
    std::optional<std::uint32_t> holder;
    while (const dirent* entry = ::readdir(processes.get())) {
      const auto pid = numericEntry(entry->d_name);
      if (!pid || !processHoldsSocket(procDir, entry->d_name, link)) continue;
      // Held by two processes (an inherited descriptor): which of them asks cannot be told.
      if (holder) return std::nullopt;
      // The walk goes on after a match, because only a full pass shows that there is no second
      // holder.
      holder = pid;
    }
    return holder;
  }

  // Answers true for any process that holds the socket, so an inherited descriptor that makes
  // peerProcess give up still matches here.
  std::optional<bool> isPeer(const TcpConnection& connection, std::uint32_t pid) const override {
    const auto inode = posix::tcpSocketInode(connection.remote, connection.local);
    if (!inode) return std::nullopt;
    posix::UniqueFd procFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procFd.valid()) return std::nullopt;
    const std::string link = "socket:[" + std::to_string(*inode) + "]";
    return processHoldsSocket(procFd.get(), std::to_string(pid).c_str(), link);
  }
};

}  // namespace

const ConnectionPeers& systemConnectionPeers() {
  static const NoDestructor<ProcConnectionPeers> peers;
  return *peers;
}

}  // namespace tavrune::platform
