#pragma once
// In-memory shared files: files by path ('/'-separated), each possibly held open by "another
// process", with failure injection.
//
// - `attributesReadable`: the file exists and `failAttributes` was not set for it.
// - `openExclusive`: an injected error; else a missing file fails with ERROR_FILE_NOT_FOUND (2);
//   else `SharingViolation` while the file is held (`hold` / `release`), `Opened` otherwise.
// - `readAll`: an injected error; else 2 for a missing file, ERROR_FILE_TOO_LARGE (223) past
//   the limit, else the contents.
// - `removeEntryNoFollow(dir, name)`: recorded; an injected error; else removes the file at
//   dir/name, or fails with 2 when there is none.
// - `openDirectory(dir)`: a SharedDirectory for any directory, unless `failOpenDirectory` was set;
//   its operations are the ones above on `dir` joined with the relative path, and it counts as
//   removed after `markRemoved` (until the next open). Its `trust` is what `setTrust` gave for
//   `dir`, `Trusted` otherwise; `ownedBy(relative, sid)` is true unless `setDirectoryOwner` gave
//   the joined path another owner (a directory without one counts as made by a trusted account).
// Every call is counted by `calls(op)`.
//
// Thread safety: all members may be called from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/shared_files.h"

namespace tavrune::testing {

class FakeSharedFiles final : public platform::SharedFiles {
 public:
  enum class Op { OpenDirectory, Attributes, OpenExclusive, ReadAll, Remove };

  std::string join(std::string_view dir, std::string_view name) const override;
  Result<std::unique_ptr<platform::SharedDirectory>> openDirectory(const std::string& dir) override;

  // What a SharedDirectory does, by path.
  bool attributesReadable(const std::string& path);
  Result<platform::ExclusiveOpen> openExclusive(const std::string& path);
  Result<std::string> readAll(const std::string& path, std::size_t limit);
  Status removeEntryNoFollow(const std::string& directory, std::string_view name);

  void failOpenDirectory(std::optional<Error> error);
  void setTrust(const std::string& dir, Result<platform::FolderTrust> trust);
  void setDirectoryOwner(const std::string& path, std::string sid);
  // Every directory opened so far counts as removed from now on.
  void markRemoved();

  void setFile(const std::string& path, std::string contents);
  void removeFile(const std::string& path);
  void hold(const std::string& path);
  void release(const std::string& path);
  void failAttributes(const std::string& path);
  void failOpenExclusive(const std::string& path, Error error);
  void failRead(const std::string& path, Error error);
  void failRemove(Error error);

  [[nodiscard]] bool exists(const std::string& path) const;
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> removals() const;
  [[nodiscard]] std::size_t calls(Op op) const;

 private:
  class FakeSharedDirectory;
  void countLocked(Op op) { ++calls_[op]; }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::set<std::string> held_;
  std::set<std::string> attributeFailures_;
  std::map<std::string, Error> openFailures_;
  std::map<std::string, Error> readFailures_;
  std::optional<Error> removeFailure_;
  std::optional<Error> openDirectoryFailure_;
  std::map<std::string, Result<platform::FolderTrust>> trust_;
  std::map<std::string, std::string> owners_;
  std::size_t generation_ = 0;  // raised by markRemoved
  std::vector<std::pair<std::string, std::string>> removals_;
  std::map<Op, std::size_t> calls_;
};

}  // namespace tavrune::testing
