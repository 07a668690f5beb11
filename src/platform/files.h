#pragma once
// File operations the service needs, with paths as UTF-8 text.
//
// Platform differences:
// - `openAppend` creates the file when missing, never truncates, and lets other processes read,
//   write, rename and delete it while it is open. It refuses to open through a link: a symbolic
//   link or junction (reparse point) at the path, or a file with more than one hard link, fails
//   the open (Linux: O_NOFOLLOW and fstat's link count; Windows: FILE_FLAG_OPEN_REPARSE_POINT
//   and GetFileInformationByHandle).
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

class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Size of the open file, read through the handle.
  [[nodiscard]] virtual Result<std::uint64_t> size() = 0;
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
