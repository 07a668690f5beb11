/*
 * Keeps shared files in maps behind one mutex and answers the platform's calls from them. An
 * opened directory stores only its path and the generation it was opened in; its file operations
 * join the relative name to that path and go to the path-based methods. Those lock, count the
 * call, look for an injected failure and only then look at the stored files. Because a directory
 * copies no contents, a change a test makes shows in the next call through a directory that is
 * already open.
 */
#include "fakes/fake_shared_files.h"

#include "platform/os_error.h"

namespace tavrune::testing {

namespace {
constexpr std::int64_t kNotFound = 2;  // ENOENT and ERROR_FILE_NOT_FOUND alike
constexpr std::int64_t kFileTooLarge = 223;
}  // namespace

// Refers back to the fake, which must outlive it. The forwarding methods take no lock, since the
// path-based methods lock the mutex themselves and it is not recursive; the methods that read the
// maps directly lock here.
class FakeSharedFiles::FakeSharedDirectory final : public platform::SharedDirectory {
 public:
  FakeSharedDirectory(FakeSharedFiles& files, std::string dir, std::size_t generation)
      : files_(files), dir_(std::move(dir)), generation_(generation) {}

  bool attributesReadable(std::string_view relative) override {
    return files_.attributesReadable(files_.join(dir_, relative));
  }
  Result<platform::ExclusiveOpen> openExclusive(std::string_view relative) override {
    return files_.openExclusive(files_.join(dir_, relative));
  }
  Result<std::string> readAll(std::string_view relative, std::size_t limit) override {
    return files_.readAll(files_.join(dir_, relative), limit);
  }
  Status removeEntryNoFollow(std::string_view name) override {
    return files_.removeEntryNoFollow(dir_, name);
  }
  // A directory opened at generation 0 reports removal once markRemoved raises the count to 1; one
  // opened after that carries 1 and does not. The other operations don't check this and go on
  // working.
  bool removed() override {
    const std::lock_guard lock(files_.mutex_);
    return files_.generation_ != generation_;
  }
  // Looks up the exact text given to openDirectory, so "a" and "a/" are different keys here.
  Result<platform::FolderTrust> trust() override {
    const std::lock_guard lock(files_.mutex_);
    const auto it = files_.trust_.find(dir_);
    if (it == files_.trust_.end()) return platform::FolderTrust::Trusted;
    return it->second;
  }
  Result<bool> ownedBy(std::string_view relative, std::string_view sid) override {
    const std::lock_guard lock(files_.mutex_);
    // Calling join with the mutex held works because join takes no lock. Whether the path exists
    // plays no part in the answer.
    const auto it = files_.owners_.find(files_.join(dir_, relative));
    return it == files_.owners_.end() || it->second == sid;
  }

 private:
  FakeSharedFiles& files_;
  const std::string dir_;
  const std::size_t generation_;
};

Result<std::unique_ptr<platform::SharedDirectory>> FakeSharedFiles::openDirectory(
    const std::string& dir) {
  const std::lock_guard lock(mutex_);
  countLocked(Op::OpenDirectory);
  // The injected error stays until failOpenDirectory is called with nullopt, and the failed call
  // has already been counted.
  if (openDirectoryFailure_) return *openDirectoryFailure_;
  return std::unique_ptr<platform::SharedDirectory>(
      std::make_unique<FakeSharedDirectory>(*this, dir, generation_));
}

void FakeSharedFiles::failOpenDirectory(std::optional<Error> error) {
  const std::lock_guard lock(mutex_);
  openDirectoryFailure_ = std::move(error);
}

void FakeSharedFiles::setTrust(const std::string& dir, Result<platform::FolderTrust> trust) {
  const std::lock_guard lock(mutex_);
  trust_.insert_or_assign(dir, std::move(trust));
}

void FakeSharedFiles::setDirectoryOwner(const std::string& path, std::string sid) {
  const std::lock_guard lock(mutex_);
  owners_.insert_or_assign(path, std::move(sid));
}

void FakeSharedFiles::markRemoved() {
  const std::lock_guard lock(mutex_);
  ++generation_;
}

// Must stay free of locking, as removeEntryNoFollow and ownedBy call it with the mutex held. "a"
// and "a/" with "b" both give "a/b"; an empty directory gives just "b".
std::string FakeSharedFiles::join(std::string_view dir, std::string_view name) const {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool FakeSharedFiles::attributesReadable(const std::string& path) {
  const std::lock_guard lock(mutex_);
  countLocked(Op::Attributes);
  return files_.contains(path) && !attributeFailures_.contains(path);
}

Result<platform::ExclusiveOpen> FakeSharedFiles::openExclusive(const std::string& path) {
  const std::lock_guard lock(mutex_);
  countLocked(Op::OpenExclusive);
  if (const auto it = openFailures_.find(path); it != openFailures_.end()) return it->second;
  if (!files_.contains(path)) return platform::osError(kNotFound);
  // Existence was checked first, so a held path without a file gives not found, not a sharing
  // violation.
  return held_.contains(path) ? platform::ExclusiveOpen::SharingViolation
                              : platform::ExclusiveOpen::Opened;
}

Result<std::string> FakeSharedFiles::readAll(const std::string& path, std::size_t limit) {
  const std::lock_guard lock(mutex_);
  countLocked(Op::ReadAll);
  if (const auto it = readFailures_.find(path); it != readFailures_.end()) return it->second;
  const auto it = files_.find(path);
  if (it == files_.end()) return platform::osError(kNotFound);
  // The limit is inclusive: 10 bytes with limit 10 are returned whole, with limit 9 the read fails
  // and gives no partial text.
  if (it->second.size() > limit) return platform::osError(kFileTooLarge);
  return it->second;
}

Status FakeSharedFiles::removeEntryNoFollow(const std::string& directory, std::string_view name) {
  const std::lock_guard lock(mutex_);
  countLocked(Op::Remove);
  // Recorded before the outcome is known, so removals() lists failed attempts too, with directory
  // and name kept apart as given.
  removals_.emplace_back(directory, std::string(name));
  if (removeFailure_) return *removeFailure_;
  // A hold neither prevents this removal nor ends with it: if the path is set again, it is still
  // held. removeFile drops both.
  if (files_.erase(join(directory, name)) == 0) return platform::osError(kNotFound);
  return {};
}

void FakeSharedFiles::setFile(const std::string& path, std::string contents) {
  const std::lock_guard lock(mutex_);
  files_.insert_or_assign(path, std::move(contents));
}

void FakeSharedFiles::removeFile(const std::string& path) {
  const std::lock_guard lock(mutex_);
  files_.erase(path);
  held_.erase(path);
}

void FakeSharedFiles::hold(const std::string& path) {
  const std::lock_guard lock(mutex_);
  held_.insert(path);
}

void FakeSharedFiles::release(const std::string& path) {
  const std::lock_guard lock(mutex_);
  held_.erase(path);
}

void FakeSharedFiles::failAttributes(const std::string& path) {
  const std::lock_guard lock(mutex_);
  attributeFailures_.insert(path);
}

void FakeSharedFiles::failOpenExclusive(const std::string& path, Error error) {
  const std::lock_guard lock(mutex_);
  openFailures_.insert_or_assign(path, std::move(error));
}

void FakeSharedFiles::failRead(const std::string& path, Error error) {
  const std::lock_guard lock(mutex_);
  readFailures_.insert_or_assign(path, std::move(error));
}

void FakeSharedFiles::failRemove(Error error) {
  const std::lock_guard lock(mutex_);
  removeFailure_ = std::move(error);
}

bool FakeSharedFiles::exists(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  return files_.contains(path);
}

std::vector<std::pair<std::string, std::string>> FakeSharedFiles::removals() const {
  const std::lock_guard lock(mutex_);
  return removals_;
}

std::size_t FakeSharedFiles::calls(Op op) const {
  const std::lock_guard lock(mutex_);
  const auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace tavrune::testing
