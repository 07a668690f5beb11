#include "fakes/fake_file_system.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tavrune::testing {
namespace {

// The parent of `path`, "/" for a top-level entry.
std::string parentOf(const std::string& path) {
  // "/a/b" gives "/a"; "/a" and a name without a slash both give "/", which ends the upward walks
  // in this file.
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return path.substr(0, pos);
}

std::string trimmed(std::string path) {
  // "/a//" becomes "/a", while "/" stays, since the last character is never removed.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// Code 2 with "No such file or directory" reads "No such file or directory (os error 2)".
Error failure(std::int64_t code, const char* text) {
  return Error{code, std::string(text) + " (os error " + std::to_string(code) + ")", {}};
}

}  // namespace

// Writes go to the node, not to whatever the path names now; `path_` serves only to match injected
// failures.
class FakeFileSystem::FakeAppendFile final : public platform::AppendFile {
 public:
  FakeAppendFile(FakeFileSystem& fs, std::shared_ptr<Node> node, std::string path)
      : fs_(fs), node_(std::move(node)), path_(std::move(path)) {}

  Result<platform::AppendFileState> state() override {
    const std::lock_guard lock(fs_.mutex_);
    if (auto error = fs_.checkLocked(Op::Size, path_)) return *error;
    // Linked means that some path still leads to this very node. A renamed file therefore stays
    // linked, while one that was removed or replaced does not, even if a new file has its old
    // path.
    const bool linked = std::any_of(fs_.files_.begin(), fs_.files_.end(),
                                    [this](const auto& file) { return file.second == node_; });
    return platform::AppendFileState{static_cast<std::uint64_t>(node_->data.size()), !linked};
  }

  Status writeAll(std::span<const std::byte> bytes) override {
    return fs_.writeTo(node_, path_,
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

 private:
  FakeFileSystem& fs_;
  std::shared_ptr<Node> node_;
  std::string path_;
};

// Each handle has its own offset, so two readers of one file do not disturb each other.
class FakeFileSystem::FakeReadFile final : public platform::ReadFile {
 public:
  FakeReadFile(FakeFileSystem& fs, std::shared_ptr<Node> node, std::string path)
      : fs_(fs), node_(std::move(node)), path_(std::move(path)) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    return fs_.readFrom(node_, path_, offset_, buffer);
  }

 private:
  FakeFileSystem& fs_;
  std::shared_ptr<Node> node_;
  std::string path_;
  std::size_t offset_ = 0;
};

class FakeFileSystem::FakeHeldDirectory final : public platform::HeldDirectory {
 public:
  FakeHeldDirectory(FakeFileSystem& fs, std::string dir, std::uint64_t serial)
      : fs_(fs), dir_(std::move(dir)), serial_(serial) {}

  Result<std::unique_ptr<platform::AppendFile>> openAppend(std::string_view name) override {
    return fs_.openAppend(fs_.join(dir_, name));
  }
  Status remove(std::string_view name) override { return fs_.remove(fs_.join(dir_, name)); }
  Status discard(std::string_view name) override { return fs_.remove(fs_.join(dir_, name)); }
  Status renameReplacing(std::string_view from, std::string_view to) override {
    return fs_.renameReplacing(fs_.join(dir_, from), fs_.join(dir_, to));
  }
  bool exists(std::string_view name) override { return fs_.exists(fs_.join(dir_, name)); }
  bool removed() override {
    const std::lock_guard lock(fs_.mutex_);
    return fs_.serialLocked(dir_) != serial_;
  }
  Result<platform::FolderTrust> trust() override { return fs_.trustOf(dir_); }
  Status renameAside(std::string_view name) override {
    return fs_.renameAside(dir_, serial_, name);
  }

 private:
  FakeFileSystem& fs_;
  const std::string dir_;
  const std::uint64_t serial_;
};

FakeFileSystem::FakeFileSystem() {
  // The root has to be put in here, because `addDirectoriesLocked` stops before it.
  directories_.insert("/");
}

FakeFileSystem::~FakeFileSystem() = default;

Error FakeFileSystem::notFound() {
  return failure(2, "No such file or directory");
}

std::string FakeFileSystem::join(std::string_view dir, std::string_view name) const {
  std::string out(dir);
  // Adds a slash only where one is needed: "/" and "a" give "/a", and an empty `dir` gives the
  // bare name.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The caller must hold `mutex_`. The first entry that matches the operation and path decides, and
// an empty entry path matches every path. Returns the error to report, or nothing when the
// operation may go on.
std::optional<Error> FakeFileSystem::checkLocked(Op op, const std::string& path) {
  // Counted before the failures are looked at, so calls that fail are included in `calls`.
  ++calls_[op];
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op || (!it->path.empty() && it->path != path)) continue;
    // Copied because the entry may be erased on the next line.
    const std::optional<Error> error = it->error;
    // An entry injected with `times` 2 fails two matching calls and is erased on the second; one
    // with `kAlways` is never used up.
    if (it->remaining != kAlways && --it->remaining == 0) failures_.erase(it);
    // An entry without an error comes from `injectThrow`.
    if (!error) throw std::runtime_error("injected exception");
    return error;
  }
  return std::nullopt;
}

bool FakeFileSystem::directoryExistsLocked(const std::string& dir) const {
  return directories_.count(trimmed(dir)) != 0;
}

void FakeFileSystem::addDirectoriesLocked(const std::string& dir) {
  for (std::string d = trimmed(dir); d != "/"; d = parentOf(d)) {
    if (directories_.insert(d).second) serials_[d] = ++nextSerial_;
  }
}

std::uint64_t FakeFileSystem::serialLocked(const std::string& dir) const {
  const auto it = serials_.find(trimmed(dir));
  return it == serials_.end() ? 0 : it->second;
}

Status FakeFileSystem::createOwnDirectory(const std::string& dir, platform::OwnFolderKind kind) {
  const std::lock_guard lock(mutex_);
  if (auto error = checkLocked(Op::CreateOwnDirectory, dir)) return *error;
  if (dir.empty() || dir.front() != '/') return notFound();
  for (std::string d = trimmed(dir); d != "/"; d = parentOf(d)) {
    if (files_.count(d) != 0) return failure(20, "Not a directory");
  }
  if (directoryExistsLocked(dir)) return {};
  addDirectoriesLocked(dir);
  kinds_.insert_or_assign(trimmed(dir), kind);
  return {};
}

Result<platform::FolderTrust> FakeFileSystem::trustOf(const std::string& dir) {
  const std::lock_guard lock(mutex_);
  if (auto error = checkLocked(Op::Trust, dir)) return *error;
  const auto it = trust_.find(dir);
  if (it == trust_.end()) return platform::FolderTrust::Trusted;
  return it->second;
}

Status FakeFileSystem::renameAside(const std::string& dir, std::uint64_t serial,
                                   std::string_view name) {
  const std::lock_guard lock(mutex_);
  if (auto error = checkLocked(Op::RenameAside, dir)) return *error;
  if (serialLocked(dir) != serial) return failure(116, "Stale file handle");
  const std::string target = join(parentOf(dir), name);
  if (directoryExistsLocked(target) || files_.count(target) != 0) {
    return failure(17, "File exists");
  }
  moveDirectoryLocked(dir, target);
  return {};
}

void FakeFileSystem::moveDirectory(const std::string& from, const std::string& to) {
  const std::lock_guard lock(mutex_);
  moveDirectoryLocked(trimmed(from), trimmed(to));
}

void FakeFileSystem::moveDirectoryLocked(const std::string& dir, const std::string& target) {
  const auto moved = [&](const std::string& path) -> std::optional<std::string> {
    if (path == dir) return target;
    if (path.starts_with(dir + "/")) return target + path.substr(dir.size());
    return std::nullopt;
  };
  std::map<std::string, std::shared_ptr<Node>> files;
  for (auto& [path, node] : files_)
    files[moved(path).value_or(path)] = std::move(node);
  files_ = std::move(files);
  std::set<std::string> directories;
  std::map<std::string, std::uint64_t> serials;
  for (const auto& path : directories_) {
    const std::string now = moved(path).value_or(path);
    directories.insert(now);
    serials[now] = serials_[path];
  }
  directories_ = std::move(directories);
  serials_ = std::move(serials);
  std::erase_if(trust_, [&](const auto& entry) { return moved(entry.first).has_value(); });
  std::erase_if(kinds_, [&](const auto& entry) { return moved(entry.first).has_value(); });
}

void FakeFileSystem::setTrust(const std::string& path, Result<platform::FolderTrust> trust) {
  const std::lock_guard lock(mutex_);
  trust_.insert_or_assign(trimmed(path), std::move(trust));
}

std::optional<platform::OwnFolderKind> FakeFileSystem::ownKind(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  const auto it = kinds_.find(trimmed(path));
  if (it == kinds_.end()) return std::nullopt;
  return it->second;
}

Status FakeFileSystem::createDirectories(const std::string& dir) {
  const std::lock_guard lock(mutex_);
  if (auto error = checkLocked(Op::CreateDirectories, dir)) return *error;
  // Only absolute paths are accepted, and an empty one must be caught before `front()`.
  if (dir.empty() || dir.front() != '/') return notFound();
  // The whole chain is checked before anything is added, so a file in the way leaves no
  // half-created directories.
  for (std::string d = trimmed(dir); d != "/"; d = parentOf(d)) {
    if (files_.count(d) != 0) return failure(20, "Not a directory");
  }
  addDirectoriesLocked(dir);
  return {};
}

Result<std::unique_ptr<platform::HeldDirectory>> FakeFileSystem::openDirectory(
    const std::string& dir) {
  const std::lock_guard lock(mutex_);
  if (auto error = checkLocked(Op::OpenDirectory, dir)) return *error;
  if (!directoryExistsLocked(dir))
    return files_.count(trimmed(dir)) != 0 ? failure(20, "Not a directory") : notFound();
  return std::unique_ptr<platform::HeldDirectory>(
      std::make_unique<FakeHeldDirectory>(*this, trimmed(dir), serialLocked(dir)));
}

Result<std::unique_ptr<platform::AppendFile>> FakeFileSystem::openAppend(const std::string& path) {
  const std::lock_guard lock(mutex_);
  if (auto error = checkLocked(Op::OpenAppend, path)) return *error;
  // Both checks come before the map lookup below, which creates an entry and must not do so for a
  // path that is refused.
  if (directoryExistsLocked(path)) return failure(21, "Is a directory");
  if (!directoryExistsLocked(parentOf(path))) return notFound();
  auto& node = files_[path];
  // An existing file keeps its node and contents, so several handles on one path append to the
  // same data.
  if (!node) node = std::make_shared<Node>();
  return std::unique_ptr<platform::AppendFile>(std::make_unique<FakeAppendFile>(*this, node, path));
}

Result<std::unique_ptr<platform::ReadFile>> FakeFileSystem::openRead(const std::string& path) {
  const std::lock_guard lock(mutex_);
  if (auto error = checkLocked(Op::OpenRead, path)) return *error;
  const auto it = files_.find(path);
  if (it == files_.end()) return notFound();
  return std::unique_ptr<platform::ReadFile>(
      std::make_unique<FakeReadFile>(*this, it->second, path));
}

Status FakeFileSystem::remove(const std::string& path) {
  const std::lock_guard lock(mutex_);
  if (auto error = checkLocked(Op::Remove, path)) return *error;
  // Only the path entry goes; open handles share ownership of the node and can still use it.
  if (files_.erase(path) == 0) return notFound();
  return {};
}

Status FakeFileSystem::renameReplacing(const std::string& from, const std::string& to) {
  const std::lock_guard lock(mutex_);
  // An injected rename failure is matched against the source path only.
  if (auto error = checkLocked(Op::Rename, from)) return *error;
  const auto it = files_.find(from);
  if (it == files_.end()) return notFound();
  if (!directoryExistsLocked(parentOf(to))) return notFound();
  if (directoryExistsLocked(to)) return failure(21, "Is a directory");
  // Renaming a file onto itself succeeds without change, but only after the source has been found.
  if (from == to) return {};
  std::shared_ptr<Node> node = std::move(it->second);
  files_.erase(it);
  // An existing target loses its node here; handles open on it keep the old data and then report
  // the file as unlinked.
  files_[to] = std::move(node);
  return {};
}

bool FakeFileSystem::exists(const std::string& path) {
  const std::lock_guard lock(mutex_);
  // An injected error reads as "does not exist", while an injected throw still leaves this
  // function as an exception.
  if (checkLocked(Op::Exists, path)) return false;
  return files_.count(path) != 0 || directoryExistsLocked(path);
}

Status FakeFileSystem::writeTo(const std::shared_ptr<Node>& node, const std::string& path,
                               std::string_view bytes) {
  std::unique_lock lock(mutex_);
  // Checked before the gate, so a write that is to fail does so at once even while writes are
  // blocked.
  if (auto error = checkLocked(Op::Write, path)) return *error;
  if (writesBlocked_) {
    ++blockedWriters_;
    // Wakes `waitForBlockedWriters`, whose count has just grown.
    changed_.notify_all();
    // The wait gives up the mutex, so other operations and the test can go on while this writer is
    // held.
    changed_.wait(lock, [this] { return !writesBlocked_; });
    --blockedWriters_;
  }
  // Appended in one piece under the lock, so concurrent writes never mix their bytes.
  node->data.append(bytes);
  ++completedWrites_;
  changed_.notify_all();
  return {};
}

Result<std::size_t> FakeFileSystem::readFrom(const std::shared_ptr<Node>& node,
                                             const std::string& path, std::size_t& offset,
                                             std::span<std::byte> buffer) {
  const std::lock_guard lock(mutex_);
  if (auto error = checkLocked(Op::Read, path)) return *error;
  // Zero bytes means end of file, and the offset stays, so a later read picks up data appended
  // since. With 10 bytes and a buffer of 4, the reads return 4, 4, 2 and 0.
  if (offset >= node->data.size()) return std::size_t{0};
  const std::size_t n = std::min(buffer.size(), node->data.size() - offset);
  std::memcpy(buffer.data(), node->data.data() + offset, n);
  offset += n;
  return n;
}

std::optional<std::string> FakeFileSystem::contents(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  const auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second->data;
}

void FakeFileSystem::setContents(const std::string& path, std::string data) {
  const std::lock_guard lock(mutex_);
  addDirectoriesLocked(parentOf(path));
  // A fresh node replaces the old one, so handles already open keep seeing the earlier contents.
  files_[path] = std::make_shared<Node>(Node{std::move(data)});
}

void FakeFileSystem::appendContents(const std::string& path, std::string_view data) {
  const std::lock_guard lock(mutex_);
  const auto it = files_.find(path);
  if (it == files_.end()) throw std::logic_error("appendContents: no file at " + path);
  // Grows the existing node, so readers that are already open see the new bytes.
  it->second->data.append(data);
}

bool FakeFileSystem::isDirectory(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  return directoryExistsLocked(path);
}

std::vector<std::string> FakeFileSystem::files() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& entry : files_)
    out.push_back(entry.first);
  return out;
}

std::size_t FakeFileSystem::calls(Op op) const {
  const std::lock_guard lock(mutex_);
  const auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void FakeFileSystem::injectFailure(Op op, Error error, std::string path, int times) {
  const std::lock_guard lock(mutex_);
  // Entries are searched in the order they were injected, so an earlier match is used up before a
  // later one applies.
  failures_.push_back(Failure{op, std::move(path), times, std::move(error)});
}

void FakeFileSystem::injectThrow(Op op, std::string path, int times) {
  const std::lock_guard lock(mutex_);
  failures_.push_back(Failure{op, std::move(path), times, std::nullopt});
}

void FakeFileSystem::clearFailures() {
  const std::lock_guard lock(mutex_);
  failures_.clear();
}

void FakeFileSystem::blockWrites() {
  const std::lock_guard lock(mutex_);
  writesBlocked_ = true;
}

void FakeFileSystem::unblockWrites() {
  {
    const std::lock_guard lock(mutex_);
    writesBlocked_ = false;
  }
  // Notified after the lock is released, so woken writers need not wait for this thread to let go
  // of it.
  changed_.notify_all();
}

bool FakeFileSystem::waitForBlockedWriters(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts writers held at the gate right now, not all that ever were; false when fewer than `n`
  // are there by the limit.
  return changed_.wait_for(lock, limit, [&] { return blockedWriters_ >= n; });
}

std::size_t FakeFileSystem::completedWrites() const {
  const std::lock_guard lock(mutex_);
  return completedWrites_;
}

bool FakeFileSystem::waitForWrites(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The count runs from construction and is never reset here, so `n` is a total: to await one more
  // write, pass `completedWrites()` plus one.
  return changed_.wait_for(lock, limit, [&] { return completedWrites_ >= n; });
}

}  // namespace tavrune::testing
