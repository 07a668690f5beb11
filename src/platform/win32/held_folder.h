#pragma once
// A folder held open as itself, and its entries opened as themselves and checked to lie in it:
// the Windows side of the data folder's no-link rules (files.h and shared_files.h say what each
// refuses and with which error).
//
// Thread safety: a HeldFolder is not changed after it was opened; any thread may use it.

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/folder_trust.h"
#include "platform/result.h"
#include "platform/win32/unique_handle.h"

namespace tavrune::platform::win32 {

// ERROR_STOPPED_ON_SYMLINK, which MinGW's headers lack: the open reached a link or something that
// is not a plain file of one name.
inline constexpr DWORD kErrorStoppedOnSymlink = 681;

struct HeldFolder {
  UniqueFileHandle handle;  // held without delete sharing, with READ_CONTROL
  std::wstring path;        // its final path, without the "\\?\" prefix
  std::string key;          // volume and file id (fileKeyOf), which name the folder
};

// Opens the folder `dir` itself, refusing a reparse point, something not a directory, or a folder
// whose final path is not its full path (a link on the way), both in their long forms
// (GetLongPathNameW) and compared without regard to case.
[[nodiscard]] Result<HeldFolder> openHeldFolder(const std::string& dir);

// Whether the held folder is no longer the folder at its path: delete pending, or its path opens
// no folder or another one.
[[nodiscard]] bool heldFolderRemoved(const HeldFolder& folder);

// The held folder judged as the service's own (folder_trust.h), by owner and DACL read through
// its handle.
[[nodiscard]] Result<FolderTrust> heldFolderTrust(const HeldFolder& folder);

// Whether the object open as `handle` is owned by the account `sid` (string form) or a trusted
// account.
[[nodiscard]] Result<bool> ownedByAccountOrTrusted(HANDLE handle, std::string_view sid);

// Lets go of the held folder and renames it to `name` beside it, replacing nothing: it is opened
// again as itself with DELETE access, checked to be the same folder, and renamed through that
// handle.
[[nodiscard]] Status renameHeldFolderAside(HeldFolder& folder, std::string_view name);

// `relative` ('/'-separated plain names) as the entry's full path below the folder; nothing when
// a component is empty, "." or "..", or holds '\', ':' or another separator.
[[nodiscard]] Result<std::wstring> entryPathOf(const HeldFolder& folder, std::string_view relative);

// The entry at `path` (from entryPathOf) opened as itself (FILE_FLAG_OPEN_REPARSE_POINT, and
// SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION), checked to be just that path.
[[nodiscard]] Result<UniqueFileHandle> openEntryAsItself(const std::wstring& path, DWORD access,
                                                         DWORD share, DWORD disposition,
                                                         DWORD flags = 0);

// Success when `file` is a regular disk file with one link: not a reparse point, a directory,
// a pipe or a device.
[[nodiscard]] Status checkPlainFile(HANDLE file);

// Renames the entry open as `file` to `target` (a full path), replacing a file there unless
// `replace` is false, through the handle (FileRenameInfo).
[[nodiscard]] Status renameByHandle(HANDLE file, const std::wstring& target, bool replace = true);

// Deletes the entry open as `file` through the handle (FileDispositionInfo).
[[nodiscard]] Status deleteByHandle(HANDLE file);

}  // namespace tavrune::platform::win32
