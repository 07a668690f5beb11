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

// What a folder or file is to the core being judged.
enum class LocationRole { Ancestor, OwnFolder, File };

[[nodiscard]] bool securityLetsOthersChange(PSID owner, const ACL* dacl, PSID service,
                                            LocationRole role);

// The user of this process's token, as an owned copy; empty when it cannot be read.
[[nodiscard]] std::string processUserSid();

[[nodiscard]] std::optional<std::string> untrustedLocationOf(HANDLE file,
                                                             const std::wstring& finalPath);

}  // namespace tavrune::platform::win32
