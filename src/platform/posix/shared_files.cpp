#include "platform/shared_files.h"
#include "platform/no_destructor.h"
#include "platform/path_join.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.h"
#include "platform/posix/entry_at.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/held_folder.h"
#include "platform/posix/unique_fd.h"
#include "platform/real_services.h"

namespace tavrune::platform {
namespace {

// The directory that holds the last component of a relative path, and that component.
struct SharedEntry {
  posix::UniqueFd owned;  // the directory when it is not the held folder itself
  // Borrowed: either the caller's root or the descriptor in owned, so an entry must not be used
  // after the root is closed.
  int dir = -1;
  std::string name;
};

bool isRelativePath(std::string_view relative) {
  for (;;) {
    const auto slash = relative.find('/');
    if (!posix::isEntryName(relative.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

// For "a/b/c" this opens a from root, then b from a, and returns b as the directory with "c" as
// the name. For plain "c" nothing is opened and dir stays root.
Result<SharedEntry> sharedEntryOf(int root, std::string_view relative) {
  if (!isRelativePath(relative)) return osError(EINVAL);
  SharedEntry entry;
  entry.dir = root;
  for (;;) {
    const auto slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (slash == std::string_view::npos) {
      entry.name = std::string(name);
      return entry;
    }
    // The next folder is opened from entry.dir before the assignment closes the previous one;
    // entry.dir must then be updated at once, as it still holds the closed number.
    TAVRUNE_ASSIGN_OR_RETURN(entry.owned, posix::openDirectoryAt(entry.dir, std::string(name)));
    entry.dir = entry.owned.get();
    relative.remove_prefix(slash + 1);
  }
}

class PosixSharedDirectory final : public SharedDirectory {
 public:
  PosixSharedDirectory(posix::UniqueFd dir, std::string path)
      : dir_(std::move(dir)), path_(std::move(path)) {}

  bool attributesReadable(std::string_view relative) override {
    const auto entry = sharedEntryOf(dir_.get(), relative);
    struct stat st {};
    // The link itself is examined, so a dangling symbolic link as last component still counts as
    // readable.
    return entry && ::fstatat(entry->dir, entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  Result<ExclusiveOpen> openExclusive(std::string_view relative) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto entry, sharedEntryOf(dir_.get(), relative));
    TAVRUNE_ASSIGN_OR_RETURN(const auto fd, posix::openRegularAt(entry.dir, entry.name, O_RDWR));
    for (;;) {
      // The lock goes when fd closes on return: Opened means that it could be taken at this
      // moment, not that it is still held.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return ExclusiveOpen::Opened;
      if (errno == EWOULDBLOCK) return ExclusiveOpen::SharingViolation;
      if (errno != EINTR) return lastError();
    }
  }

  Result<std::string> readAll(std::string_view relative, std::size_t limit) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto entry, sharedEntryOf(dir_.get(), relative));
    TAVRUNE_ASSIGN_OR_RETURN(const auto fd, posix::openRegularAt(entry.dir, entry.name, O_RDONLY));
    std::string out;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return lastError();
      }
      if (n == 0) return out;
      // Checked before appending, so out never exceeds limit. With a limit of 5000, reads of 4096
      // and 904 bytes pass, while 4096 and 905 give EFBIG.
      if (out.size() + static_cast<std::size_t>(n) > limit) return osError(EFBIG);
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Status removeEntryNoFollow(std::string_view name) override {
    if (!posix::isEntryName(name)) return osError(EINVAL);
    const std::string entry(name);
    struct stat st {};
    if (::fstatat(dir_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    // The link was not followed above, so a symbolic link to a directory passes this check and can
    // be removed.
    if (S_ISDIR(st.st_mode)) return osError(EISDIR);
    // unlinkat never follows the entry: a symbolic link is removed itself.
    if (::unlinkat(dir_.get(), entry.c_str(), 0) != 0) return lastError();
    return {};
  }

  bool removed() override { return posix::directoryRemoved(dir_.get(), path_); }

  Result<FolderTrust> trust() override { return posix::folderTrust(dir_.get()); }

  Result<bool> ownedBy(std::string_view relative, std::string_view sid) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto entry, sharedEntryOf(dir_.get(), relative));
    struct stat st {};
    if (::fstatat(entry.dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return lastError();
    }
    return S_ISDIR(st.st_mode) && posix::ownedByAccountOrTrusted(st.st_uid, std::string(sid));
  }

 private:
  const posix::UniqueFd dir_;
  const std::string path_;  // what it was opened by
};

class PosixSharedFiles final : public SharedFiles {
 public:
  std::string join(std::string_view dir, std::string_view name) const override {
    return joinPath(dir, name);
  }

  Result<std::unique_ptr<SharedDirectory>> openDirectory(const std::string& dir) override {
    TAVRUNE_ASSIGN_OR_RETURN(auto fd, posix::openDirectoryAt(AT_FDCWD, dir));
    return std::unique_ptr<SharedDirectory>(
        std::make_unique<PosixSharedDirectory>(std::move(fd), dir));
  }
};

}  // namespace

SharedFiles& systemSharedFiles() {
  static NoDestructor<PosixSharedFiles> files;
  return *files;
}

}  // namespace tavrune::platform
