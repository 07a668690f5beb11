#pragma once
// An in-memory file system with failure injection and writes that can be held back.
//
// Paths are '/'-separated; "/" always exists. Directories exist only once created (by
// `createDirectories`, or as the parents of a file given to `setContents`), and a file can be
// opened or renamed into a directory only when that directory exists, as on a real disk.
//
// Files behave like inodes: an open AppendFile keeps writing to the file it opened even after
// that file was renamed or removed (its `state` then tells whether any path still leads to it),
// and `setContents` on a path gives it a new file (handles open on the old one keep the old one).
// `appendContents` appends as another process would.
//
// `openDirectory` gives a HeldDirectory for an existing directory; its operations are the
// path-based ones below on the joined path (so failures are injected and counted by that path),
// and it counts as removed once its directory no longer exists or another directory took its
// path. Its `trust` is what `setTrust` gave for the directory (until it is moved), `Trusted`
// otherwise; `renameAside` moves the directory with everything below it to the new name beside
// it (failing with 17 when that exists, with 116 when the held directory is no longer at its
// path). `createOwnDirectory` creates like `createDirectories` and records the kind of a
// directory it made (`ownKind`); an existing one is left as it is.
//
// Failure injection: `injectFailure(op, error, path, times)` makes the next `times` calls of `op`
// (every call with kAlways) whose path equals `path` (any path when empty) fail with `error`;
// `injectThrow` makes them throw std::runtime_error instead. For Rename the path matched is the
// source; for Size (AppendFile::state) and Write it is the path the file was opened with. A failed
// call changes nothing; a failed Exists reports false. Every call is counted (failed ones too) by
// `calls(op)`.
//
// Held writes: after `blockWrites()` every AppendFile::writeAll waits, before writing anything,
// until `unblockWrites()`. `waitForBlockedWriters(n)` and `waitForWrites(n)` let a test wait
// (in real time, bounded by `limit` as a safety net) until n writers wait or n writes have
// completed in total.
//
// Thread safety: all members may be called from any thread. AppendFile and ReadFile objects must
// not outlive the FakeFileSystem that opened them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tavrune::testing {

class FakeFileSystem final : public platform::FileSystem {
 public:
  enum class Op {
    CreateDirectories,
    OpenDirectory,
    OpenAppend,
    OpenRead,
    Remove,
    Rename,
    Exists,
    Size,
    Write,
    Read,
    CreateOwnDirectory,
    Trust,
    RenameAside
  };
  static constexpr int kAlways = -1;

  FakeFileSystem();
  ~FakeFileSystem() override;

  // platform::FileSystem
  std::string join(std::string_view dir, std::string_view name) const override;
  Status createDirectories(const std::string& dir) override;
  Status createOwnDirectory(const std::string& dir, platform::OwnFolderKind kind) override;
  Result<std::unique_ptr<platform::HeldDirectory>> openDirectory(const std::string& dir) override;
  Result<std::unique_ptr<platform::ReadFile>> openRead(const std::string& path) override;

  // What a HeldDirectory does, by path; a test may call them too.
  Result<std::unique_ptr<platform::AppendFile>> openAppend(const std::string& path);
  Status remove(const std::string& path);
  Status renameReplacing(const std::string& from, const std::string& to);
  bool exists(const std::string& path);

  // Inspection and set-up.
  [[nodiscard]] std::optional<std::string> contents(const std::string& path) const;
  // Puts a new file with `data` at `path`, creating its parent directories.
  void setContents(const std::string& path, std::string data);
  // Appends to the file at `path` (which must exist), as a writer outside the service would.
  void appendContents(const std::string& path, std::string_view data);
  [[nodiscard]] bool isDirectory(const std::string& path) const;
  // Moves the directory `from` with everything below it to `to`, as another process would.
  void moveDirectory(const std::string& from, const std::string& to);
  // How the directory at `path` is judged while it stays there.
  void setTrust(const std::string& path, Result<platform::FolderTrust> trust);
  // The kind `createOwnDirectory` made the directory at `path` with, if it made it.
  [[nodiscard]] std::optional<platform::OwnFolderKind> ownKind(const std::string& path) const;
  // Paths of all files, sorted.
  [[nodiscard]] std::vector<std::string> files() const;
  [[nodiscard]] std::size_t calls(Op op) const;

  // Failure injection.
  void injectFailure(Op op, Error error, std::string path = {}, int times = kAlways);
  void injectThrow(Op op, std::string path = {}, int times = kAlways);
  void clearFailures();

  // Held writes.
  void blockWrites();
  void unblockWrites();
  [[nodiscard]] bool waitForBlockedWriters(std::size_t n,
                                           std::chrono::milliseconds limit = kWaitLimit) const;
  // Writes completed (bytes appended through an AppendFile) since construction.
  [[nodiscard]] std::size_t completedWrites() const;
  [[nodiscard]] bool waitForWrites(std::size_t n,
                                   std::chrono::milliseconds limit = kWaitLimit) const;

  // A "no such file or directory" error as the fake reports it.
  [[nodiscard]] static Error notFound();

  static constexpr std::chrono::milliseconds kWaitLimit{10'000};

 private:
  struct Node {
    std::string data;
  };
  struct Failure {
    Op op;
    std::string path;
    int remaining;               // kAlways for every call
    std::optional<Error> error;  // nothing: throw
  };
  class FakeAppendFile;
  class FakeReadFile;
  class FakeHeldDirectory;

  // With mutex_ held: counts the call, then fails or throws if a failure matches.
  std::optional<Error> checkLocked(Op op, const std::string& path);
  [[nodiscard]] bool directoryExistsLocked(const std::string& dir) const;
  void addDirectoriesLocked(const std::string& dir);
  // The number the directory at `dir` was made with; 0 when there is none.
  [[nodiscard]] std::uint64_t serialLocked(const std::string& dir) const;
  Result<platform::FolderTrust> trustOf(const std::string& dir);
  Status renameAside(const std::string& dir, std::uint64_t serial, std::string_view name);
  void moveDirectoryLocked(const std::string& from, const std::string& to);

  Status writeTo(const std::shared_ptr<Node>& node, const std::string& path,
                 std::string_view bytes);
  Result<std::size_t> readFrom(const std::shared_ptr<Node>& node, const std::string& path,
                               std::size_t& offset, std::span<std::byte> buffer);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Node>> files_;
  std::set<std::string> directories_;
  std::map<std::string, std::uint64_t> serials_;  // of each directory, new for each one made
  std::uint64_t nextSerial_ = 0;
  std::map<std::string, Result<platform::FolderTrust>> trust_;
  std::map<std::string, platform::OwnFolderKind> kinds_;
  std::vector<Failure> failures_;
  std::map<Op, std::size_t> calls_;
  bool writesBlocked_ = false;
  std::size_t blockedWriters_ = 0;
  std::size_t completedWrites_ = 0;
};

}  // namespace tavrune::testing
