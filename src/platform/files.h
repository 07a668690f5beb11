#pragma once
// File operations the service needs, with paths as UTF-8 text.
//
// The data folder, which ordinary users may own and fill with links, is reached only through a
// `HeldDirectory`: `openDirectory` opens the folder itself, never a link in its place, and every
// operation on its entries goes relative to that open folder, whatever happens to the folder's
// path meanwhile.
//
// Platform differences:
// - `openDirectory` refuses a folder that is a symbolic link or junction (Linux: O_DIRECTORY |
//   O_NOFOLLOW on the last component, ENOTDIR; Windows: FILE_FLAG_OPEN_REPARSE_POINT, a reparse
//   point or a folder whose final path (GetFinalPathNameByHandleW) differs from its full path
//   fails with ERROR_STOPPED_ON_SYMLINK (681), which also catches a link on the way and, under
//   Wine, a Unix symbolic link). Windows holds the folder without delete sharing, so that it can
//   be neither renamed nor replaced while it is held; Linux cannot prevent that, but the open
//   folder is the one worked in even when it was renamed.
// - The entries of a HeldDirectory are plain names (no separator, not "." or ".."; otherwise
//   EINVAL / ERROR_INVALID_NAME). An entry that is a link, a reparse point, not a regular disk
//   file (Linux: S_ISREG after an open with O_NOFOLLOW | O_NONBLOCK, so that a FIFO cannot stall
//   it; Windows: GetFileType is FILE_TYPE_DISK) or has more than one hard link is never opened,
//   removed, renamed, or renamed over: the operation fails with ELOOP / ERROR_STOPPED_ON_SYMLINK
//   (681) and changes nothing. Windows opens each entry as itself (FILE_FLAG_OPEN_REPARSE_POINT,
//   with SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION), checks that its final path lies in
//   the held folder, and removes and renames through that handle (SetFileInformationByHandle).
// - `HeldDirectory::openAppend` creates the file when missing, never truncates, and lets other
//   processes read, write, rename and delete it while it is open.
// - `HeldDirectory::removed` tells whether the held folder has lost its name (Linux: a link
//   count of 0; Windows: the delete pending, or the folder's path no longer opens the same folder,
//   as when a Unix process removed it under Wine), so that the caller can open it afresh.
// - `AppendFile::state` tells, beside the size, whether the open file has lost its last name (it
//   was deleted, alone or with its directory; Linux: a link count of 0; Windows: no link left or
//   the delete pending), so that a writer can tell that what it writes reaches no file any more.
// - `openRead` lets other processes read, write and delete the file meanwhile.
//
// Thread safety: a FileSystem may be used from any thread; each open file and held directory by
// one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavrune::platform {

struct AppendFileState {
  std::uint64_t size = 0;
  bool unlinked = false;  // no name leads to the file any more
};

class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Size of the open file and whether it is still linked, in one query through the handle.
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
class HeldDirectory {
 public:
  virtual ~HeldDirectory() = default;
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
  [[nodiscard]] virtual bool removed() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // `dir` and `name` joined with the platform's separator.
  [[nodiscard]] virtual std::string join(std::string_view dir, std::string_view name) const = 0;

  // Creates `dir` and every missing parent; an existing directory is success.
  [[nodiscard]] virtual Status createDirectories(const std::string& dir) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<HeldDirectory>> openDirectory(
      const std::string& dir) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) = 0;
};

[[nodiscard]] FileSystem& localFileSystem();

// Whether a failed operation of a HeldDirectory met an entry that is not a plain file: a link, a
// reparse point, a FIFO, a device or a file of several names (Linux: ELOOP; Windows:
// ERROR_STOPPED_ON_SYMLINK).
[[nodiscard]] bool isNotAPlainFile(const Error& error);

}  // namespace tavrune::platform
