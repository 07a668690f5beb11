#include "platform/posix/held_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/os_error.h"
#include "platform/posix/entry_at.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/trusted_location.h"
#include "platform/posix/unique_fd.h"

namespace tavrune::platform::posix {
namespace {

struct SplitPath {
  std::string parent;
  std::string name;
};

// `path` as the folder that holds its last component and that component.
Result<SplitPath> splitPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const auto slash = path.rfind('/');
  SplitPath split;
  if (slash == std::string_view::npos) {
    split.parent = ".";
    split.name = std::string(path);
  } else {
    split.parent = slash == 0 ? "/" : std::string(path.substr(0, slash));
    split.name = std::string(path.substr(slash + 1));
  }
  if (!isEntryName(split.name)) return osError(EINVAL);
  return split;
}

}  // namespace

bool directoryRemoved(int dir, const std::string& path) {
  struct stat held {};
  if (::fstat(dir, &held) != 0) return false;
  if (held.st_nlink == 0) return true;
  struct stat now {};
  if (::fstatat(AT_FDCWD, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR;
  }
  return now.st_dev != held.st_dev || now.st_ino != held.st_ino;
}

Result<FolderTrust> folderTrust(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return lastError();
  if (!isTrustedOwner(st.st_uid)) return FolderTrust::UntrustedOwner;
  if (writableByOthers(st.st_mode) && (st.st_mode & S_ISVTX) == 0) {
    return FolderTrust::OthersMayDisplace;
  }
  return FolderTrust::Trusted;
}

bool ownedByAccountOrTrusted(uid_t uid, const std::string& sid) {
  return isTrustedOwner(uid) || std::to_string(uid) == sid;
}

Status renameFolderAside(int dir, const std::string& path, const std::string& name) {
  if (!isEntryName(name)) return osError(EINVAL);
  TAVRUNE_ASSIGN_OR_RETURN(const auto split, splitPath(path));
  const UniqueFd parent(::open(split.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return lastError();
  struct stat held {};
  struct stat there {};
  if (::fstat(dir, &held) != 0) return lastError();
  if (::fstatat(parent.get(), split.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return lastError();
  }
  // Only the held folder is moved; whatever took its name meanwhile stays where it is.
  if (there.st_dev != held.st_dev || there.st_ino != held.st_ino) return osError(ESTALE);
  if (::renameat2(parent.get(), split.name.c_str(), parent.get(), name.c_str(), RENAME_NOREPLACE) !=
      0) {
    return lastError();
  }
  return {};
}

}  // namespace tavrune::platform::posix
