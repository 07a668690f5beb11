#pragma once
// The file operations on the files that the GUI client shares with the service in its data
// directory (a folder that ordinary users can write): the GUI-alive lock probe, reading the
// marker file, and deleting an entry without following links.
//
// - `attributesReadable(path)`: the metadata query that follows links succeeds (Windows: an open
//   for no data access with FILE_FLAG_BACKUP_SEMANTICS and GetFileInformationByHandle; Linux:
//   stat). It does not conflict with another process's open of the file.
// - `openExclusive(path)`: opens the existing file for reading and writing with no sharing and
//   closes it at once. `Opened` when that worked, `SharingViolation` when another open handle
//   holds the file, an error otherwise. Windows: CreateFileW(GENERIC_READ | GENERIC_WRITE, share
//   mode 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL); any open handle of another process makes it
//   fail with ERROR_SHARING_VIOLATION (32). Linux: open for reading and writing (non-blocking, so
//   that a FIFO cannot stall it) and flock(LOCK_EX | LOCK_NB); the file counts as held while
//   another open file description holds an advisory lock on it.
// - `readAll(path, limit)`: the whole file, while other processes may read, write and delete it;
//   a file longer than `limit` bytes is refused with ERROR_FILE_TOO_LARGE (223) / EFBIG.
// - `removeEntryNoFollow(directory, name)`: removes the entry `name` of `directory` itself: a
//   file, or a symbolic link or junction, which is removed without touching what it points to. A
//   plain directory is not removed. Nothing is removed when `directory` is itself a symbolic link
//   or junction. Linux: the directory is opened with O_NOFOLLOW and the entry is removed with
//   unlinkat relative to it. Windows: the directory is opened as itself
//   (FILE_FLAG_OPEN_REPARSE_POINT) without delete sharing, so that it cannot be renamed or replaced
//   meanwhile, and refused when it is a reparse point or when its final path differs from
//   `directory` (a link on the way); the entry is opened as itself, checked to lie in that very
//   directory, and deleted through its handle (FileDispositionInfo).
//
// Thread safety: may be used from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavrune::platform {

enum class ExclusiveOpen { Opened, SharingViolation };

class SharedFiles {
 public:
  virtual ~SharedFiles() = default;

  // `dir` and `name` joined with the platform's separator.
  [[nodiscard]] virtual std::string join(std::string_view dir, std::string_view name) const = 0;
  [[nodiscard]] virtual bool attributesReadable(const std::string& path) = 0;
  [[nodiscard]] virtual Result<ExclusiveOpen> openExclusive(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::string> readAll(const std::string& path, std::size_t limit) = 0;
  [[nodiscard]] virtual Status removeEntryNoFollow(const std::string& directory,
                                                   std::string_view name) = 0;
};

[[nodiscard]] SharedFiles& systemSharedFiles();

}  // namespace tavrune::platform
