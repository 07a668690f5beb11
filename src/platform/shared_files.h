#pragma once
// The file operations on the files that the GUI client shares with the service in its data
// directory (a folder that ordinary users can write): the GUI-alive lock probe, reading the
// marker file, and deleting an entry without following links.
//
// Everything goes through a `SharedDirectory`, the data directory held open: `openDirectory`
// opens the folder itself and refuses one that is a symbolic link or junction, as
// FileSystem::openDirectory does (files.h; Windows: held without delete sharing). A `relative`
// path below it is made of plain names separated by '/' (on Windows too); a component that is
// empty, "." or "..", or holds a separator is refused (EINVAL / ERROR_INVALID_NAME). No link is
// followed on the way, neither a directory nor the file itself.
//
// Both opens (`openExclusive`, `readAll`) refuse, before any read or lock, a file that is a link,
// a reparse point, not a regular disk file or has more than one hard link, with ELOOP /
// ERROR_STOPPED_ON_SYMLINK (681): a FIFO or a named pipe cannot stall them (Linux: O_NOFOLLOW |
// O_NONBLOCK and S_ISREG; Windows: FILE_FLAG_OPEN_REPARSE_POINT with SECURITY_SQOS_PRESENT |
// SECURITY_IDENTIFICATION, GetFileType FILE_TYPE_DISK, and a final path inside the held folder).
//
// Thread safety: may be used from any thread, a SharedDirectory too.
//
// Misuse: reaching a shared file by a joined path instead of through the held directory; trusting
// what `readAll` returns (any user may have written it); probing a lock in a folder whose owner
// was not checked with `ownedBy` (another user may have made it under this user's name).
//
// Example (the GUI-alive lock probe; `entry` is "{session}/{lock file}"):
//
//   if (!dir->attributesReadable(entry)) return GuiLockState::LockAbsent;
//   if (const auto owned = dir->ownedBy(session, sid); !owned || !*owned) return ...LockAbsent;
//   const auto opened = dir->openExclusive(entry);  // SharingViolation: the GUI holds it

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/folder_trust.h"
#include "platform/result.h"

namespace tavrune::platform {

enum class ExclusiveOpen { Opened, SharingViolation };

class SharedDirectory {
 public:
  virtual ~SharedDirectory() = default;

  // The entry exists, reached without following links (Linux: O_DIRECTORY | O_NOFOLLOW opens of
  // the directories and fstatat with AT_SYMLINK_NOFOLLOW; Windows: the entry opened as itself,
  // FILE_FLAG_OPEN_REPARSE_POINT, for no data access, and its final path checked to be the entry's
  // path below the held folder). A link at the entry's own place exists (Windows: unless Wine shows
  // a Unix symbolic link, which it follows, as a plain file); a link in place of a directory on the
  // way does not lead to it. It does not conflict with another process's open of the file.
  [[nodiscard]] virtual bool attributesReadable(std::string_view relative) = 0;
  // Opens the existing file for reading and writing with no sharing and closes it at once.
  // `Opened` when that worked, `SharingViolation` when another open handle holds the file, an
  // error otherwise. Windows: CreateFileW(GENERIC_READ | GENERIC_WRITE, share mode 0,
  // OPEN_EXISTING), after an open for no data access has checked the entry as below; any open
  // handle of another process makes it fail with ERROR_SHARING_VIOLATION (32). Linux: open for
  // reading and writing and flock(LOCK_EX | LOCK_NB); the file counts as held while another open
  // file description holds an advisory lock on it.
  [[nodiscard]] virtual Result<ExclusiveOpen> openExclusive(std::string_view relative) = 0;
  // The whole file, while other processes may read, write and delete it; a file longer than
  // `limit` bytes is refused with ERROR_FILE_TOO_LARGE (223) / EFBIG.
  [[nodiscard]] virtual Result<std::string> readAll(std::string_view relative,
                                                    std::size_t limit) = 0;
  // Removes the entry `name` of the folder itself: a file, or a symbolic link or junction, which
  // is removed without touching what it points to. A plain directory is not removed. Linux:
  // unlinkat relative to the held folder. Windows: the entry is opened as itself, checked to lie
  // in the held folder, and deleted through its handle (FileDispositionInfo).
  [[nodiscard]] virtual Status removeEntryNoFollow(std::string_view name) = 0;
  // Whether the held folder is no longer the folder at its path (see HeldDirectory::removed).
  [[nodiscard]] virtual bool removed() = 0;
  // The held folder judged as the service's own (folder_trust.h).
  [[nodiscard]] virtual Result<FolderTrust> trust() = 0;
  // Whether the directory `relative`, reached as above, is owned by the account `sid` (Windows:
  // the SID's string form; Linux: the user id in decimal) or by a trusted account; false for an
  // entry that is not a plain directory (a link, a junction, a file). Windows reads the owner
  // through the entry opened as itself (GetSecurityInfo).
  [[nodiscard]] virtual Result<bool> ownedBy(std::string_view relative, std::string_view sid) = 0;
};

class SharedFiles {
 public:
  virtual ~SharedFiles() = default;

  // `dir` and `name` joined with the platform's separator.
  [[nodiscard]] virtual std::string join(std::string_view dir, std::string_view name) const = 0;
  // The existing folder `dir`, held open; it is never created here.
  [[nodiscard]] virtual Result<std::unique_ptr<SharedDirectory>> openDirectory(
      const std::string& dir) = 0;
};

}  // namespace tavrune::platform
