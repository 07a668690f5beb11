#pragma once
// Whether every ordinary user could read a file by its path.
//
// `readableByOthersAt(file, finalPath)`: true when the open file `file` is readable by others
// (S_IROTH) and every folder from the root down to it, along its final path `finalPath`, is
// searchable by others (S_IXOTH), and the last component of that path is `file` itself (same
// device and inode). The folders are opened one by one, each relative to the one above, without
// following links (O_PATH | O_NOFOLLOW | O_DIRECTORY): a component that is a link, is missing or
// cannot be examined makes the answer false, as does a path that is not absolute.
//
// Thread safety: keeps no state; errno is the only thing it touches.

#include <string>

namespace tavrune::platform::posix {

[[nodiscard]] bool readableByOthersAt(int file, const std::string& finalPath);

}  // namespace tavrune::platform::posix
