#pragma once
// The environment and the working folder a core starts with, built as plain data so that they can
// be checked on any platform.
//
// The core gets the service's own environment with one change: PATH names only the system's
// folders and the core's own folder, so that no program or library the core looks up by name is
// found in a folder that others can write. `withPathReplaced` takes the service's "NAME=value"
// entries in their order and gives them back with every entry named PATH (on Windows whatever its
// spelling: "Path", "path") left out and one entry "PATH={path}" in the place of the first of
// them; without one, "PATH={path}" goes where it sorts, before the first entry whose name sorts
// after "PATH" (Windows: compared as upper case, as the system sorts its blocks). Every other
// entry, an empty value, a name such as "PATHEXT" or an entry without '=', is kept unchanged. A
// name is the text before the first '=' that is not the entry's first character (Windows keeps
// entries such as "=C:=C:\dir").
//
// - Windows: `windowsCorePath` is "{windows}\System32;{windows};{windows}\System32\Wbem;{core}";
//   `environmentBlock` writes the entries as CreateProcessW takes them with
//   CREATE_UNICODE_ENVIRONMENT, each ended by a NUL and the block by one more;
//   `environmentBlockEntries` reads such a block (GetEnvironmentStringsW) up to its end.
//   `windowsFolderOf` is the folder of a final path (GetFinalPathNameByHandleW, "\\?\X:\..."):
//   "X:\dir" without the "\\?\" prefix, or "X:\" for a file in the root; any other form (UNC,
//   device, volume GUID) is refused with kNotOnADriveText.
// - POSIX: `posixCorePath` is "/usr/sbin:/usr/bin:/sbin:/bin", then ":{core}" when the core's
//   folder is known.
//
// A folder that holds the list separator (';' on Windows, ':' on POSIX) would be read as two
// folders, the first one perhaps one that others may create: it is refused with
// kSeparatorInFolderText. Text is UTF-16 on Windows (so that a name or a value that is not valid
// UTF-16 is handed on as it is) and bytes on POSIX.
//
// Thread safety: pure functions.
//
// Example (POSIX):
//
//   withPathReplaced({"HOME=/root", "PATH=/tmp/x", "TERM=xterm"},
//                    posixCorePath("/opt/core").value(), NameCase::Sensitive)
//     // {"HOME=/root", "PATH=/usr/sbin:/usr/bin:/sbin:/bin:/opt/core", "TERM=xterm"}

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tavrune::platform {

inline constexpr std::string_view kSeparatorInFolderText =
    "invalid input: the core's folder holds the separator of PATH";
inline constexpr std::string_view kNotOnADriveText =
    "invalid input: the core's folder is not on a drive";

// How names are compared: Windows ignores case, POSIX does not.
enum class NameCase { Ignored, Sensitive };

[[nodiscard]] std::vector<std::u16string> withPathReplaced(
    std::span<const std::u16string_view> entries, std::u16string_view path, NameCase names);
[[nodiscard]] std::vector<std::string> withPathReplaced(std::span<const std::string_view> entries,
                                                        std::string_view path, NameCase names);

[[nodiscard]] std::vector<std::u16string_view> environmentBlockEntries(std::u16string_view block);
[[nodiscard]] std::u16string environmentBlock(std::span<const std::u16string> entries);

[[nodiscard]] Result<std::u16string> windowsCorePath(std::u16string_view windowsFolder,
                                                     std::u16string_view coreFolder);
[[nodiscard]] Result<std::u16string> windowsFolderOf(std::u16string_view finalPath);

[[nodiscard]] Result<std::string> posixCorePath(const std::optional<std::string>& coreFolder);

}  // namespace tavrune::platform
