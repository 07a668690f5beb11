#pragma once
// Entries reached relative to an open directory without following any link, for the data
// folder that users may fill with links (files.h and shared_files.h say what each refuses).
//
// Thread safety: the functions keep no state; errno is the only thing they touch.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/posix/unique_fd.h"
#include "platform/result.h"

namespace tavrune::platform::posix {

// Whether `name` is one plain entry name: not empty, not "." or "..", no '/'.
[[nodiscard]] bool isEntryName(std::string_view name);

// The directory `name` of `dir` (AT_FDCWD: a path) itself: O_DIRECTORY | O_NOFOLLOW, so that a
// link in its place fails (ENOTDIR or ELOOP).
[[nodiscard]] Result<UniqueFd> openDirectoryAt(int dir, const std::string& name);

// The entry `name` of `dir` opened with `flags` and O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
// O_CLOEXEC; ELOOP unless it is a regular file with one link.
[[nodiscard]] Result<UniqueFd> openRegularAt(int dir, const std::string& name, int flags,
                                             mode_t mode = 0);

// The entry `name` of `dir` as it is, not followed: ELOOP unless it is a regular file with one
// link (EISDIR for a directory); ENOENT when there is none.
[[nodiscard]] Status checkRegularAt(int dir, const std::string& name);

}  // namespace tavrune::platform::posix
