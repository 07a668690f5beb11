#pragma once
// The walk to a core executable: its folders are judged before the walk goes into them, and the
// file is opened last, so that nothing a user could plant on the way is followed.
//
// `openTrustedFile(path)`: the regular file at the absolute path `path`, open for reading with
// O_NONBLOCK (a FIFO never blocks the open; the caller clears it), or the refusal:
// - `untrustedLocationError(path)` for a relative path; nothing is opened;
// - `untrustedLocationError(place)` when a folder on the way, or the file itself, is not safe:
//   every folder from "/" down is owned by root or the service's user (the effective user) and
//   writable by neither group nor others, where a folder with the sticky bit may be writable by
//   others when its next component is owned by root or the service's user (nobody else may
//   remove or rename that entry); a component that is a symbolic link is refused as itself, and
//   so is a file that group or others may write or that another user owns;
// - the platform error of a component that is missing or not a folder, EACCES for a file that is
//   not a regular file (it is not opened then).
// ".", ".." and empty components are resolved as text. Each folder is opened relative to the one
// above with O_PATH | O_NOFOLLOW | O_CLOEXEC and judged before the next one is opened; the file is
// examined without following it (fstatat, AT_SYMLINK_NOFOLLOW) and then opened relative to its
// folder with O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC and checked again
// (S_ISREG, owner and mode) through the descriptor.
//
// Thread safety: keeps no state.

#include <sys/types.h>

#include <string>

#include "platform/posix/unique_fd.h"
#include "platform/result.h"

namespace tavrune::platform::posix {

[[nodiscard]] Result<UniqueFd> openTrustedFile(const std::string& path);

// The accounts the rule trusts as owners: root and the service's user (the effective user).
[[nodiscard]] bool isTrustedOwner(uid_t uid);

// Whether group or others may write an entry of mode `mode`.
[[nodiscard]] bool writableByOthers(mode_t mode);

}  // namespace tavrune::platform::posix
