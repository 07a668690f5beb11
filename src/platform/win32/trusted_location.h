#pragma once
// Whether anybody but the trusted accounts can change a file or a folder above it.
//
// The trusted accounts are LocalSystem, Administrators, TrustedInstaller and the service's own
// account (the user of the process token).
//
// - `securityLetsOthersChange(owner, dacl, service)`: true when the owner is not a trusted
//   account, when there is no DACL (everybody has every right), or when an allow ACE that applies
//   to the object itself (not inherit-only) grants an account that is not trusted any of: write
//   data / add file, append data / add subfolder, delete child, delete, WRITE_DAC, WRITE_OWNER,
//   GENERIC_WRITE, GENERIC_ALL. Allow ACEs of other kinds (object, callback) count for whoever
//   they name. Deny ACEs take nothing away from the rule. `service` may be null.
// - `untrustedLocationOf(file, finalPath)`: nothing when the file `file` (whose final path is
//   `finalPath`, "\\?\X:\...") and every folder from its volume's root down to it are safe by the
//   rule above; else the first folder that is not, or the file itself. The folders are opened as
//   themselves (FILE_FLAG_OPEN_REPARSE_POINT), and one that is a reparse point, cannot be opened
//   or whose security cannot be read counts as changeable; so does a path that is not on a local
//   drive letter. Paths are given without their "\\?\" prefix.
//
// Thread safety: pure functions of what the system answers.

#include <windows.h>

#include <optional>
#include <string>

namespace tavrune::platform::win32 {

[[nodiscard]] bool securityLetsOthersChange(PSID owner, const ACL* dacl, PSID service);

// The user of this process's token, as an owned copy; empty when it cannot be read.
[[nodiscard]] std::string processUserSid();

[[nodiscard]] std::optional<std::string> untrustedLocationOf(HANDLE file,
                                                             const std::wstring& finalPath);

}  // namespace tavrune::platform::win32
