#include "platform/posix/trusted_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace tavrune::platform::posix {
namespace {

bool ownedByTrusted(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool writableByOthers(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The components of an absolute path; empty ones ("//", a trailing "/") are skipped.
std::vector<std::string> componentsOf(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = path.find('/', at);
    const std::size_t stop = end == std::string_view::npos ? path.size() : end;
    if (stop > at) parts.emplace_back(path.substr(at, stop - at));
    at = stop + 1;
  }
  return parts;
}

// A folder is as safe as its owner, and as its writers unless the sticky bit keeps them from
// removing or renaming an entry (here the next component) that is not theirs.
bool folderTrusted(const struct stat& folder, const struct stat& next) {
  if (!S_ISDIR(folder.st_mode) || !ownedByTrusted(folder)) return false;
  if (!writableByOthers(folder)) return true;
  return (folder.st_mode & S_ISVTX) != 0 && ownedByTrusted(next);
}

}  // namespace

std::optional<std::string> untrustedLocationOf(int file, const std::string& finalPath) {
  struct stat held {};
  if (finalPath.empty() || finalPath.front() != '/' || ::fstat(file, &held) != 0) {
    return finalPath;
  }
  const std::vector<std::string> parts = componentsOf(finalPath);
  if (parts.empty()) return finalPath;

  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string folderPath = "/";
  struct stat folderStat {};
  if (!folder.valid() || ::fstat(folder.get(), &folderStat) != 0) return folderPath;
  // The folders down to the file's; the file itself is judged by what is held.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(
        ::openat(folder.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat nextStat {};
    const std::string nextPath = folderPath + (folderPath.size() > 1 ? "/" : "") + parts[i];
    if (!next.valid() || ::fstat(next.get(), &nextStat) != 0) return nextPath;
    if (!folderTrusted(folderStat, nextStat)) return folderPath;
    folder = std::move(next);
    folderStat = nextStat;
    folderPath = nextPath;
  }
  if (!folderTrusted(folderStat, held)) return folderPath;
  if (!S_ISREG(held.st_mode) || !ownedByTrusted(held) || writableByOthers(held)) return finalPath;
  return std::nullopt;
}

}  // namespace tavrune::platform::posix
