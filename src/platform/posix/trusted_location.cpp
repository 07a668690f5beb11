#include "platform/posix/trusted_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/posix/errno_error.h"
#include "platform/processes.h"

namespace tavrune::platform::posix {
namespace {

// The components of an absolute path, resolved as text: empty ones ("//", a trailing "/") and "."
// are skipped, ".." takes the one before away.
std::vector<std::string> componentsOf(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = path.find('/', at);
    const std::size_t stop = end == std::string_view::npos ? path.size() : end;
    const std::string_view part = path.substr(at, stop - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    at = stop + 1;
  }
  return parts;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder + (folder.size() > 1 ? "/" : "") + name;
}

// A folder is as safe as its owner, and as its writers unless the sticky bit keeps them from
// removing or renaming an entry (here the next component) that is not theirs.
bool folderTrusted(const struct stat& folder, const struct stat& next) {
  if (!S_ISDIR(folder.st_mode) || !isTrustedOwner(folder.st_uid)) return false;
  if (!writableByOthers(folder.st_mode)) return true;
  return (folder.st_mode & S_ISVTX) != 0 && isTrustedOwner(next.st_uid);
}

}  // namespace

Result<UniqueFd> openTrustedFile(const std::string& path) {
  if (path.empty() || path.front() != '/') return untrustedLocationError(path);
  const std::vector<std::string> parts = componentsOf(path);
  if (parts.empty()) return osError(EISDIR);

  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string folderPath = "/";
  struct stat folderStat {};
  if (!folder.valid() || ::fstat(folder.get(), &folderStat) != 0) return lastError();
  // Each folder is judged, with the entry below it, before the walk goes into that entry.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(folder.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat nextStat {};
    if (!next.valid() || ::fstat(next.get(), &nextStat) != 0) return lastError();
    const std::string nextPath = joined(folderPath, parts[i]);
    if (!folderTrusted(folderStat, nextStat)) return untrustedLocationError(folderPath);
    if (S_ISLNK(nextStat.st_mode)) return untrustedLocationError(nextPath);
    if (!S_ISDIR(nextStat.st_mode)) return osError(ENOTDIR);
    folder = std::move(next);
    folderStat = nextStat;
    folderPath = nextPath;
  }
  const std::string& name = parts.back();
  const std::string filePath = joined(folderPath, name);
  struct stat entry {};
  if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  if (!folderTrusted(folderStat, entry)) return untrustedLocationError(folderPath);
  if (S_ISLNK(entry.st_mode)) return untrustedLocationError(filePath);
  if (!S_ISREG(entry.st_mode)) return osError(EACCES);

  UniqueFd file(::openat(folder.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return errno == ELOOP ? untrustedLocationError(filePath) : lastError();
  struct stat held {};
  if (::fstat(file.get(), &held) != 0) return lastError();
  if (!S_ISREG(held.st_mode)) return osError(EACCES);
  if (!isTrustedOwner(held.st_uid) || writableByOthers(held.st_mode)) {
    return untrustedLocationError(filePath);
  }
  return file;
}

bool isTrustedOwner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

bool writableByOthers(mode_t mode) {
  return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace tavrune::platform::posix
