#include "platform/posix/entry_at.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/posix/errno_error.h"

namespace tavrune::platform::posix {
namespace {

int openAtRetrying(int dir, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// A link count above 1 means another name reaches the same file; 0 means its name is already gone.
// Both are refused.
bool isSingleRegular(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

bool isEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Result<UniqueFd> openDirectoryAt(int dir, const std::string& name) {
  UniqueFd fd(
      openAtRetrying(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd.valid()) return lastError();
  return fd;
}

Result<UniqueFd> openRegularAt(int dir, const std::string& name, int flags, mode_t mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place.
  UniqueFd fd(openAtRetrying(dir, name.c_str(),
                             flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.valid()) return lastError();
  struct stat st {};
  // Checking the open descriptor rather than the name ensures that the file examined is the one
  // returned.
  if (::fstat(fd.get(), &st) != 0) return lastError();
  if (!isSingleRegular(st)) return osError(ELOOP);
  return fd;
}

Status checkRegularAt(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  if (S_ISDIR(st.st_mode)) return osError(EISDIR);
  if (!isSingleRegular(st)) return osError(ELOOP);
  return {};
}

}  // namespace tavrune::platform::posix
