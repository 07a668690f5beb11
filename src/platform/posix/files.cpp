#include "platform/files.h"
#include "platform/path_join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/os_error.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/unique_fd.h"

namespace tavrune::platform {
namespace {

class PosixAppendFile final : public AppendFile {
 public:
  explicit PosixAppendFile(posix::UniqueFd fd) : fd_(std::move(fd)) {}

  Result<AppendFileState> state() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return lastError();
    return AppendFileState{static_cast<std::uint64_t>(st.st_size), st.st_nlink == 0};
  }

  Status writeAll(std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return lastError();
      }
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
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return lastError();
    }
  }

 private:
  posix::UniqueFd fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  std::string join(std::string_view dir, std::string_view name) const override {
    return joinPath(dir, name);
  }

  Status createDirectories(const std::string& dir) override {
    if (dir.empty()) return osError(ENOENT);
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
      if (pos != dir.size() && dir[pos] != '/') continue;
      const std::string prefix = dir.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return lastError();
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return lastError();
    if (!S_ISDIR(st.st_mode)) return osError(ENOTDIR);
    return {};
  }

  Result<std::unique_ptr<AppendFile>> openAppend(const std::string& path) override {
    // O_NOFOLLOW refuses a symbolic link at the path; a hard link shows as a link count above 1.
    posix::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return lastError();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return lastError();
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return osError(ELOOP);
    return std::unique_ptr<AppendFile>(std::make_unique<PosixAppendFile>(std::move(fd)));
  }

  Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return lastError();
    return std::unique_ptr<ReadFile>(std::make_unique<PosixReadFile>(std::move(fd)));
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return lastError();
    return {};
  }

  Status renameReplacing(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
    return {};
  }

  bool exists(const std::string& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
};

}  // namespace

FileSystem& localFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace tavrune::platform
