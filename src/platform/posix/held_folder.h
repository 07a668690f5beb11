#pragma once
// A folder held open by its descriptor and the path it was opened by: the Linux side of
// HeldDirectory::removed, trust and renameAside, and SharedDirectory's (files.h and
// shared_files.h say what each tells).
//
// Thread safety: the functions keep no state; errno is the only thing they touch.

#include <sys/types.h>

#include <string>

#include "platform/folder_trust.h"
#include "platform/result.h"

namespace tavrune::platform::posix {

// Whether the open directory `dir` is no longer the folder at `path`: a link count of 0, or
// `path` (not followed) missing or another file (device and inode).
[[nodiscard]] bool directoryRemoved(int dir, const std::string& path);

// The open directory `dir` judged as the service's own.
[[nodiscard]] Result<FolderTrust> folderTrust(int dir);

// Whether a folder owned by `uid` counts as owned by the account `sid` or a trusted one.
[[nodiscard]] bool ownedByAccountOrTrusted(uid_t uid, const std::string& sid);

// Renames the folder at `path`, checked to be the open directory `dir`, to `name` beside it,
// replacing nothing.
[[nodiscard]] Status renameFolderAside(int dir, const std::string& path, const std::string& name);

}  // namespace tavrune::platform::posix
