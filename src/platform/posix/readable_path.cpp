#include "platform/posix/readable_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "platform/posix/unique_fd.h"

namespace tavrune::platform::posix {
namespace {

bool searchableByOthers(int folder) {
  struct stat st {};
  return ::fstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) != 0;
}

}  // namespace

bool readableByOthersAt(int file, const std::string& finalPath) {
  struct stat held {};
  if (finalPath.empty() || finalPath.front() != '/' || ::fstat(file, &held) != 0) return false;
  if ((held.st_mode & S_IROTH) == 0) return false;

  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || !searchableByOthers(folder.get())) return false;
  const std::string_view path(finalPath);
  std::size_t at = 1;
  for (;;) {
    while (at < path.size() && path[at] == '/')
      ++at;
    if (at >= path.size()) return false;  // the path names a folder, not the file
    const std::size_t end = path.find('/', at);
    const std::string name(path.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos ||
        path.find_first_not_of('/', end) == std::string_view::npos) {
      // The last component: the held file itself, as it is, not followed.
      struct stat last {};
      return ::fstatat(folder.get(), name.c_str(), &last, AT_SYMLINK_NOFOLLOW) == 0 &&
             last.st_dev == held.st_dev && last.st_ino == held.st_ino;
    }
    UniqueFd next(
        ::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid() || !searchableByOthers(next.get())) return false;
    folder = std::move(next);
    at = end + 1;
  }
}

}  // namespace tavrune::platform::posix
