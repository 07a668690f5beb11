#pragma once
// Whether anybody but the trusted accounts can change a file or a folder above it.
//
// The trusted accounts are LocalSystem, Administrators, TrustedInstaller and the service's own
// account (the user of the process token).
//
// - `securityLetsOthersChange(owner, dacl, service, role)`: true when the owner is not a trusted
//   account, when there is no DACL (everybody has every right), when the DACL holds an ACE of a
//   kind the rule does not know, or when an allow ACE that applies to the object itself (not
//   inherit-only) grants an account that is not trusted a right that `role` forbids, after its
//   generic rights are mapped with the file generic mapping (so GENERIC_ALL counts, and
//   GENERIC_WRITE counts for what it maps to):
//     - `Ancestor`, a folder above the core's own: a right that displaces an existing entry,
//       DELETE, FILE_DELETE_CHILD, WRITE_DAC or WRITE_OWNER. Adding a new name cannot replace
//       one that exists, so add file / add subfolder are harmless there (every stock C:\ grants
//       Authenticated Users add subfolder).
//     - `OwnFolder`, the folder the core is in: those, and FILE_ADD_FILE or
//       FILE_ADD_SUBDIRECTORY (a library, a `.local` folder or a configuration file put beside
//       the core would be loaded by it).
//     - `File`, the core itself: write data, append data, DELETE, WRITE_DAC or WRITE_OWNER.
//   Allow ACEs of other kinds (object, callback) count for whoever they name. Deny ACEs take
//   nothing away from the rule. `service` may be null.
// - `localFixedPath(path)`: the text of `path` normalised once (GetFullPathNameW, text only), when
//   both `path` and the result are "X:\..." (a drive letter, a colon, a separator) and the root
//   "X:\" is a fixed drive (GetDriveTypeW: DRIVE_FIXED); nothing for any other path: UNC,
//   "\\?\UNC\", "\\.\" and "\\?\" device and GLOBALROOT forms, relative or rooted paths
//   without a drive, a name that normalises to a device ("C:\x\CON"), mapped network, removable
//   and optical drives. Nothing is opened.
// - `walkToFile(path, read, service)`: walks the local path `path` ("X:\a\b\core.exe", as
//   `localFixedPath` gives it) from its root down and opens the file last: each folder is read
//   through `read` (opened as itself) and judged before the next is: a folder that is not a plain
//   folder (not a directory, or a reparse point) or that the rule finds changeable (role
//   `Ancestor`, the last folder `OwnFolder`) ends the walk with that folder as the untrusted
//   place, so nothing below it is ever opened. Only then is the file read (opened as itself): a
//   reparse point or a file the rule finds changeable (role `File`) is the untrusted place; a
//   directory is refused with ERROR_ACCESS_DENIED. A component that cannot be opened gives its
//   error; one whose security cannot be read counts as changeable. Success hands back the file's
//   component, its handle open.
// - `openComponent(path, kind)`: the system's reader for `walkToFile`. It opens "\\?\" + `path`
//   (the text is not normalised again) as itself, FILE_FLAG_OPEN_REPARSE_POINT, with
//   SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION; a folder with READ_CONTROL |
//   FILE_READ_ATTRIBUTES and FILE_FLAG_BACKUP_SEMANTICS, a file with GENERIC_READ; neither shares
//   delete access, so a folder that was judged is not renamed while the walk goes on, and a file
//   is shared for reading only. It reads the owner and DACL (GetSecurityInfo through the handle)
//   and the attributes; a file that is not on a disk (a pipe, a device) is ERROR_ACCESS_DENIED.
//
// Thread safety: pure functions of what the system answers.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/result.h"
#include "platform/win32/unique_handle.h"

namespace tavrune::platform::win32 {

// What a folder or file is to the core being judged.
enum class LocationRole { Ancestor, OwnFolder, File };

[[nodiscard]] bool securityLetsOthersChange(PSID owner, const ACL* dacl, PSID service,
                                            LocationRole role);

// Whether `sid` is one of the trusted accounts above (`service`, the service's own, may be null).
[[nodiscard]] bool isTrustedAccount(PSID sid, PSID service);

// The user of this process's token, as an owned copy; empty when it cannot be read.
[[nodiscard]] std::string processUserSid();

// The SID held in a copy `processUserSid` made, for the rules above that take the service's own
// account; null when the copy is empty.
[[nodiscard]] inline PSID asServiceSid(const std::string& copy) {
  return copy.empty() ? nullptr : const_cast<char*>(copy.data());
}

[[nodiscard]] std::optional<std::wstring> localFixedPath(const std::wstring& path);

// One component of a path as the walk reads it.
struct Component {
  UniqueLocalMemory descriptor;  // owner and DACL, LocalAlloc'd; empty when unreadable
  DWORD attributes = 0;          // FILE_ATTRIBUTE_*
  UniqueFileHandle handle;       // the open component; empty where a table answers
};
enum class ComponentKind { Folder, File };
using ComponentReader =
    std::function<Result<Component>(const std::wstring& path, ComponentKind kind)>;

// The place the walk refused: a folder on the path, or the file itself.
struct UntrustedPlace {
  std::wstring place;
};
using WalkOutcome = std::variant<Component, UntrustedPlace, Error>;

[[nodiscard]] WalkOutcome walkToFile(const std::wstring& path, const ComponentReader& read,
                                     PSID service);

[[nodiscard]] Result<Component> openComponent(const std::wstring& path, ComponentKind kind);

}  // namespace tavrune::platform::win32
