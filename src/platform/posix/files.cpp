#include "platform/files.h"
#include "platform/no_destructor.h"
#include "platform/path_join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/os_error.h"
#include "platform/posix/entry_at.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/held_folder.h"
#include "platform/posix/unique_fd.h"
#include "platform/real_services.h"

namespace tavrune::platform {
namespace {

// Both kinds of the service's own folders: the GUI client, an ordinary user, adds its marker and
// its session folder; the sticky bit keeps each entry its owner's.
constexpr mode_t kOwnFolderMode = 01777;

class PosixAppendFile final : public AppendFile {
 public:
  explicit PosixAppendFile(posix::UniqueFd fd) : fd_(std::move(fd)) {}

  Result<AppendFileState> state() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return lastError();
    // A link count of 0 means the file was deleted while open: writes still succeed but land in a
    // file that no name reaches.
    return AppendFileState{static_cast<std::uint64_t>(st.st_size), st.st_nlink == 0};
  }

  Status writeAll(std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return lastError();
      }
      // write may take only part of the data, so the loop goes on with the rest: if 4096 of 10000
      // bytes are taken, 5904 remain. After an error, the part already written stays in the file.
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  posix::UniqueFd fd_;
};

class PosixReadFile final : public ReadFile {
 public:
  explicit PosixReadFile(posix::UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      // Returns after one successful read, which may fill less than the buffer; 0 for a non-empty
      // buffer means end of file.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return lastError();
    }
  }

 private:
  posix::UniqueFd fd_;
};

class PosixHeldDirectory final : public HeldDirectory {
 public:
  PosixHeldDirectory(posix::UniqueFd dir, std::string path)
      : dir_(std::move(dir)), path_(std::move(path)) {}

  Result<std::unique_ptr<AppendFile>> openAppend(std::string_view name) override {
    if (!posix::isEntryName(name)) return osError(EINVAL);
    // O_APPEND makes each write land at the current end of the file, even when others append to it
    // too. Mode 0644 applies only to a newly created file and is narrowed by the umask.
    TAVRUNE_ASSIGN_OR_RETURN(auto fd, posix::openRegularAt(dir_.get(), std::string(name),
                                                           O_WRONLY | O_APPEND | O_CREAT, 0644));
    return std::unique_ptr<AppendFile>(std::make_unique<PosixAppendFile>(std::move(fd)));
  }

  Status remove(std::string_view name) override {
    if (!posix::isEntryName(name)) return osError(EINVAL);
    const std::string entry(name);
    TAVRUNE_TRY(posix::checkRegularAt(dir_.get(), entry));
    // unlinkat never follows the entry: whatever was put there meanwhile is removed itself.
    if (::unlinkat(dir_.get(), entry.c_str(), 0) != 0) return lastError();
    return {};
  }

  // Unlike remove, this skips the regular-file check, so links and files with several names can be
  // cleared away too.
  Status discard(std::string_view name) override {
    if (!posix::isEntryName(name)) return osError(EINVAL);
    const std::string entry(name);
    // Without AT_REMOVEDIR a directory is refused (EISDIR); anything else goes as itself.
    if (::unlinkat(dir_.get(), entry.c_str(), 0) != 0) return lastError();
    return {};
  }

  Status renameReplacing(std::string_view from, std::string_view to) override {
    if (!posix::isEntryName(from) || !posix::isEntryName(to)) return osError(EINVAL);
    const std::string source(from);
    const std::string target(to);
    TAVRUNE_TRY(posix::checkRegularAt(dir_.get(), source));
    // A missing target is fine, since the rename then simply creates it; any other failed check
    // stops before anything is moved.
    if (auto checked = posix::checkRegularAt(dir_.get(), target);
        !checked && checked.error().code != ENOENT) {
      return checked;
    }
    // renameat follows neither name: an entry swapped meanwhile is moved or replaced itself.
    if (::renameat(dir_.get(), source.c_str(), dir_.get(), target.c_str()) != 0) {
      return lastError();
    }
    return {};
  }

  bool exists(std::string_view name) override {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a dangling link count as existing. An invalid name or any failure
    // of fstatat reads as false.
    return posix::isEntryName(name) &&
           ::fstatat(dir_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  bool removed() override { return posix::directoryRemoved(dir_.get(), path_); }

  Result<FolderTrust> trust() override { return posix::folderTrust(dir_.get()); }

  Status renameAside(std::string_view name) override {
    TAVRUNE_TRY(posix::renameFolderAside(dir_.get(), path_, std::string(name)));
    dir_.reset();
    return {};
  }

 private:
  posix::UniqueFd dir_;
  const std::string path_;  // what it was opened by
};

// The directory holding `path`, or nothing when `path` has no '/' before its last component.
std::string parentOf(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(trimmed.substr(0, slash == 0 ? 1 : slash));
}

class PosixFileSystem final : public FileSystem {
 public:
  std::string join(std::string_view dir, std::string_view name) const override {
    return joinPath(dir, name);
  }

  Status createDirectories(const std::string& dir) override {
    if (dir.empty()) return osError(ENOENT);
    // Creates each prefix in turn: "/a/b" gives "/a" at pos 2 and "/a/b" at pos 4. Starting at 1
    // skips the root slash, which would give an empty prefix.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
      if (pos != dir.size() && dir[pos] != '/') continue;
      const std::string prefix = dir.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return lastError();
    }
    // EEXIST is also reported for a file in the way, so the final path is checked. stat follows
    // links, so a link to a directory is accepted here, though openDirectory refuses one as the
    // last component.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return lastError();
    if (!S_ISDIR(st.st_mode)) return osError(ENOTDIR);
    return {};
  }

  Status createOwnDirectory(const std::string& dir, OwnFolderKind /*kind*/) override {
    if (const std::string parent = parentOf(dir); !parent.empty()) {
      TAVRUNE_TRY(createDirectories(parent));
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno != EEXIST) return lastError();
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0) return lastError();
      if (!S_ISDIR(st.st_mode)) return osError(ENOTDIR);
      return {};
    }
    // Made 0700 first, so that nobody else uses it before its mode is set whatever the umask.
    TAVRUNE_ASSIGN_OR_RETURN(const auto fd, posix::openDirectoryAt(AT_FDCWD, dir));
    if (::fchmod(fd.get(), kOwnFolderMode) != 0) return lastError();
    return {};
  }

  Result<std::unique_ptr<HeldDirectory>> openDirectory(const std::string& dir) override {
    TAVRUNE_ASSIGN_OR_RETURN(auto fd, posix::openDirectoryAt(AT_FDCWD, dir));
    return std::unique_ptr<HeldDirectory>(std::make_unique<PosixHeldDirectory>(std::move(fd), dir));
  }

  Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return lastError();
    return std::unique_ptr<ReadFile>(std::make_unique<PosixReadFile>(std::move(fd)));
  }
};

}  // namespace

bool isNotAPlainFile(const Error& error) {
  // Matches the code that entry_at.cpp returns for links and other entries that are not single
  // regular files; directories can yield EISDIR instead.
  return error.code == ELOOP;
}

FileSystem& localFileSystem() {
  static NoDestructor<PosixFileSystem> fs;
  return *fs;
}

}  // namespace tavrune::platform
