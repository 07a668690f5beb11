#pragma once
// File operations the service needs, with paths as UTF-8 text.
//
// Platform differences:
// - `openAppend` creates the file when missing, never truncates, and lets other processes read,
//   write, rename and delete it while it is open. It refuses to open through a link: a symbolic
//   link or junction (reparse point) at the path, or a file with more than one hard link, fails
//   the open (Linux: O_NOFOLLOW and fstat's link count; Windows: FILE_FLAG_OPEN_REPARSE_POINT
//   and GetFileInformationByHandle). On Windows a directory of the path or the file that
//   resolves to another path (GetFinalPathNameByHandleW against GetFullPathNameW) fails it too:
//   a junction in place of the log directory, or a Unix symbolic link under Wine, which Wine
//   shows as a plain file.
// - `AppendFile::state` tells, beside the size, whether the open file has lost its last name (it
//   was deleted, alone or with its directory; Linux: a link count of 0; Windows: no link left or
//   the delete pending), so that a writer can tell that what it writes reaches no file any more.
// - `openRead` lets other processes read, write and delete the file meanwhile.
// - `renameReplacing` replaces an existing target.
//
// Thread safety: a FileSystem may be used from any thread; each open file by one thread at a time.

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

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // `dir` and `name` joined with the platform's separator.
  [[nodiscard]] virtual std::string join(std::string_view dir, std::string_view name) const = 0;

  // Creates `dir` and every missing parent; an existing directory is success.
  [[nodiscard]] virtual Status createDirectories(const std::string& dir) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<AppendFile>> openAppend(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) = 0;
  [[nodiscard]] virtual Status remove(const std::string& path) = 0;
  [[nodiscard]] virtual Status renameReplacing(const std::string& from, const std::string& to) = 0;
  // Whether anything exists at `path` (an attribute query that does not follow a final link).
  [[nodiscard]] virtual bool exists(const std::string& path) = 0;
};

[[nodiscard]] FileSystem& localFileSystem();

}  // namespace tavrune::platform
