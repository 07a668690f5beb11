#pragma once
// File operations the service needs, with paths as UTF-8 text.
//
// The data folder, which ordinary users may own and fill with links, is reached only through a
// `HeldDirectory`: `openDirectory` opens the folder itself, never a link in its place, and every
// operation on its entries goes relative to that open folder, whatever happens to the folder's
// path meanwhile. An entry that is not a plain file of one name is never opened, removed or
// renamed (see HeldDirectory); only `discard` removes one, as itself.
//
// Thread safety: a FileSystem may be used from any thread; each open file and held directory by
// one thread at a time.
//
// Misuse: reaching an entry of the data folder by a joined path instead of through its held
// directory (a link planted on the way would be followed); asking a held directory anything but
// `removed` after `renameAside`.
//
// Example:
//
//   TAVRUNE_ASSIGN_OR_RETURN(auto dir, fs.openDirectory(logDirectory));  // a link refused
//   TAVRUNE_ASSIGN_OR_RETURN(auto file, dir->openAppend("helper.log"));   // ELOOP for a link
//   TAVRUNE_TRY(file->writeAll(bytes));

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/folder_trust.h"
#include "platform/result.h"

namespace tavrune::platform {

struct AppendFileState {
  std::uint64_t size = 0;
  bool unlinked = false;  // no name leads to the file any more
};

class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Size of the open file and whether it is still linked, in one query through the handle: lost
  // its last name when it was deleted, alone or with its directory (Linux: a link count of 0;
  // Windows: no link left or the delete pending), so that a writer can tell that what it writes
  // reaches no file any more.
  [[nodiscard]] virtual Result<AppendFileState> state() = 0;
  // Writes every byte at the end of the file, repeating partial writes.
  [[nodiscard]] virtual Status writeAll(std::span<const std::byte> bytes) = 0;
};

class ReadFile {
 public:
  virtual ~ReadFile() = default;
  // Reads up to `buffer.size()` bytes; 0 means end of file.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
};

// A folder held open; `name` is always one entry of it.
//
// Entries are plain names (no separator, not "." or ".."; otherwise EINVAL /
// ERROR_INVALID_NAME). An entry that is a link, a reparse point, not a regular disk file (Linux:
// S_ISREG after an open with O_NOFOLLOW | O_NONBLOCK, so that a FIFO cannot stall it; Windows:
// GetFileType is FILE_TYPE_DISK) or has more than one hard link is never opened, removed, renamed,
// or renamed over: the operation fails with ELOOP / ERROR_STOPPED_ON_SYMLINK (681) and changes
// nothing. Windows opens each entry as itself (FILE_FLAG_OPEN_REPARSE_POINT, with
// SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION), checks that its final path lies in the held
// folder, and removes and renames through that handle (SetFileInformationByHandle).
class HeldDirectory {
 public:
  virtual ~HeldDirectory() = default;
  // Creates the file when missing, never truncates, and lets other processes read, write, rename
  // and delete it while it is open.
  [[nodiscard]] virtual Result<std::unique_ptr<AppendFile>> openAppend(std::string_view name) = 0;
  [[nodiscard]] virtual Status remove(std::string_view name) = 0;
  // Removes the entry `name` itself, whatever was put there but a directory: a file, a link or
  // junction (never what it points to), a FIFO. For what must go even when it is not a plain
  // file, such as a link planted as an older log. Linux: unlinkat, which never follows the entry;
  // Windows: opened as itself, checked to lie in the folder, deleted through the handle.
  [[nodiscard]] virtual Status discard(std::string_view name) = 0;
  // Renames `from` to `to`, replacing a file `to`.
  [[nodiscard]] virtual Status renameReplacing(std::string_view from, std::string_view to) = 0;
  // Whether anything, a link too, is the entry `name`.
  [[nodiscard]] virtual bool exists(std::string_view name) = 0;
  // Whether the held folder is no longer the folder at its path: it lost its name, or it was
  // renamed and its path leads nowhere or elsewhere (Linux: a link count of 0, or the path, not
  // followed, is not the same device and inode; Windows: the delete pending, or the folder's path
  // no longer opens the same folder by volume and file id (win32::fileKeyOf), as when a Unix
  // process renamed or removed it under Wine), so that the caller can open it afresh.
  [[nodiscard]] virtual bool removed() = 0;
  // Judges the held folder as the service's own (folder_trust.h).
  [[nodiscard]] virtual Result<FolderTrust> trust() = 0;
  // Renames the held folder itself to `name` in the folder that holds it, never replacing
  // anything there, and lets go of it: afterwards only `removed` may be asked. Fails, changing
  // nothing, when the folder's path no longer leads to the held folder (Linux: ESTALE; Windows:
  // ERROR_STOPPED_ON_SYMLINK) or `name` exists. Linux renames by name in the parent, after
  // checking that the name is the held folder (renameat2 with RENAME_NOREPLACE); Windows closes
  // the hold, opens the folder again as itself with DELETE access, checks that it is the same
  // folder (volume and file id) and renames it through that handle, which fails with a sharing
  // violation while another handle holds the folder.
  [[nodiscard]] virtual Status renameAside(std::string_view name) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // `dir` and `name` joined with the platform's separator.
  [[nodiscard]] virtual std::string join(std::string_view dir, std::string_view name) const = 0;

  // Creates `dir` and every missing parent; an existing directory is success.
  [[nodiscard]] virtual Status createDirectories(const std::string& dir) = 0;
  // Creates the missing parents of `dir` as `createDirectories` does and `dir` itself with the
  // explicit access of `kind` (folder_trust.h; Windows: a security descriptor given to
  // CreateDirectoryW; Linux: mkdir, then the mode set through the new folder, so that the umask
  // does not narrow it). An existing directory is success and is left as it is.
  [[nodiscard]] virtual Status createOwnDirectory(const std::string& dir, OwnFolderKind kind) = 0;
  // Refuses a folder that is a symbolic link or junction (Linux: O_DIRECTORY | O_NOFOLLOW on the
  // last component, ENOTDIR; Windows: FILE_FLAG_OPEN_REPARSE_POINT, a reparse point or a folder
  // whose final path (GetFinalPathNameByHandleW) differs from its full path fails with
  // ERROR_STOPPED_ON_SYMLINK (681), which also catches a link on the way and, under Wine, a Unix
  // symbolic link; both paths are compared as their long forms (GetLongPathNameW), without regard
  // to case, so that an 8.3 or differently cased spelling of the same folder is that folder).
  // Windows holds the folder without delete sharing, so that it can be neither renamed nor
  // replaced while it is held; Linux cannot prevent that, but the open folder is the one worked in
  // even when it was renamed.
  [[nodiscard]] virtual Result<std::unique_ptr<HeldDirectory>> openDirectory(
      const std::string& dir) = 0;
  // Lets other processes read, write and delete the file meanwhile.
  [[nodiscard]] virtual Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) = 0;
};

// Whether a failed operation of a HeldDirectory met an entry that is not a plain file: a link, a
// reparse point, a FIFO, a device or a file of several names (Linux: ELOOP; Windows:
// ERROR_STOPPED_ON_SYMLINK).
[[nodiscard]] bool isNotAPlainFile(const Error& error);

}  // namespace tavrune::platform
