#pragma once
// The folder that holds an open file, for the working folder of the core started from it.
//
// `folderHolding` opens the folder of `finalPath` (the path the kernel names for `file`, as
// /proc/self/fd shows it) as itself (O_PATH | O_DIRECTORY, its last component not followed) and
// keeps it only when that folder's entry under the file's name, not followed, is the very file
// (same device and inode): then the descriptor is a folder that holds the file, whatever has
// happened to the path's text since it was read, and a child can enter it with fchdir without
// resolving any path again. Nothing when the folder is not there any more, is no folder, or no
// longer holds the file under that name (it was renamed or removed meanwhile); every other
// failure is returned as its errno.
//
// Thread safety: keeps no state.

#include <optional>
#include <string>

#include "platform/posix/unique_fd.h"
#include "platform/result.h"

namespace tavrune::platform::posix {

struct FileFolder {
  UniqueFd fd;
  std::string path;  // the folder part of the final path: "/" for a file in the root
};

[[nodiscard]] Result<std::optional<FileFolder>> folderHolding(int file,
                                                              const std::string& finalPath);

}  // namespace tavrune::platform::posix
