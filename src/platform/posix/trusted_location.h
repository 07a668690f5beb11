#pragma once
// Whether anybody but root and the service's user can change a file or a folder above it.
//
// `untrustedLocationOf(file, finalPath)`: nothing when the open file `file`, found at its final
// path `finalPath`, and every folder from the root down to it are owned by root or the service's
// user (the effective user) and writable by neither group nor others, where a folder with the
// sticky bit may be writable by others when its next component is owned by root or the service's
// user (nobody else may remove or rename that entry). Else the first folder from the root down
// that fails, or `finalPath` itself; a folder that cannot be opened or is a symbolic link now
// fails. The folders are opened one by one, each relative to the one above and without following
// links (O_PATH | O_NOFOLLOW); the file itself is judged by `file`, whatever its name leads to
// by now (only a trusted account can have changed that in a trusted folder).

#include <optional>
#include <string>

namespace tavrune::platform::posix {

[[nodiscard]] std::optional<std::string> untrustedLocationOf(int file,
                                                             const std::string& finalPath);

}  // namespace tavrune::platform::posix
