#include "platform/shared_files.h"
#include "platform/path_join.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/unique_fd.h"

namespace tavrune::platform {
namespace {

int openRetrying(const char* path, int flags) {
  for (;;) {
    const int fd = ::open(path, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

class PosixSharedFiles final : public SharedFiles {
 public:
  std::string join(std::string_view dir, std::string_view name) const override {
    return joinPath(dir, name);
  }

  bool attributesReadable(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  Result<ExclusiveOpen> openExclusive(const std::string& path) override {
    posix::UniqueFd fd(openRetrying(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return lastError();
    for (;;) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return ExclusiveOpen::Opened;
      if (errno == EWOULDBLOCK) return ExclusiveOpen::SharingViolation;
      if (errno != EINTR) return lastError();
    }
  }

  Result<std::string> readAll(const std::string& path, std::size_t limit) override {
    posix::UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return lastError();
    std::string out;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return lastError();
      }
      if (n == 0) return out;
      if (out.size() + static_cast<std::size_t>(n) > limit) return osError(EFBIG);
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Status removeEntryNoFollow(const std::string& directory, std::string_view name) override {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
      return osError(EINVAL);
    }
    // Refused (ENOTDIR) when the directory itself is a symbolic link; everything below is relative
    // to the directory that was opened, whatever happens to its path meanwhile.
    posix::UniqueFd dir(
        openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return lastError();
    const std::string entry(name);
    struct stat st {};
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if (S_ISDIR(st.st_mode)) return osError(EISDIR);
    // unlinkat never follows the entry: a symbolic link is removed itself.
    if (::unlinkat(dir.get(), entry.c_str(), 0) != 0) return lastError();
    return {};
  }
};

}  // namespace

SharedFiles& systemSharedFiles() {
  static PosixSharedFiles files;
  return files;
}

}  // namespace tavrune::platform
