#include "platform/posix/core_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/posix/errno_error.h"

namespace tavrune::platform::posix {
namespace {

// The failures that say the folder or the entry is not the one the path named a moment ago.
bool isGone(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

}  // namespace

Result<std::optional<FileFolder>> folderHolding(int file, const std::string& finalPath) {
  const std::size_t slash = finalPath.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == finalPath.size()) return osError(EINVAL);
  FileFolder folder;
  folder.path = slash == 0 ? "/" : finalPath.substr(0, slash);
  const std::string name = finalPath.substr(slash + 1);

  folder.fd.reset(::open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.fd.valid()) {
    if (isGone(errno)) return std::optional<FileFolder>{};
    return lastError();
  }
  struct stat held {};
  struct stat entry {};
  if (::fstat(file, &held) != 0) return lastError();
  if (::fstatat(folder.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (isGone(errno)) return std::optional<FileFolder>{};
    return lastError();
  }
  if (entry.st_dev != held.st_dev || entry.st_ino != held.st_ino)
    return std::optional<FileFolder>{};
  return std::optional<FileFolder>(std::move(folder));
}

}  // namespace tavrune::platform::posix
