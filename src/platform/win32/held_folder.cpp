/*
 * Holds a folder open and works on its entries so that links cannot lead an operation elsewhere.
 * Opening resolves the folder's real path, compares it with the path asked for, and stores the
 * handle, that path and an identity key. Entry paths are built from the stored path, and each
 * opened entry is compared with its own resolved path in turn. The key later tells whether the
 * same folder still stands at the path. Renames and deletions take a handle that the caller has
 * opened with DELETE access.
 */
#include "platform/win32/held_folder.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os_error.h"
#include "platform/win32/final_path.h"
#include "platform/win32/handle_readers.h"
#include "platform/win32/last_error.h"
#include "platform/win32/trusted_location.h"
#include "platform/win32/wide.h"

namespace tavrune::platform::win32 {
namespace {

constexpr DWORD kEntryShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `path` with '\' separators, no trailing separator, and the "\\?\" (or "\\?\UNC\") prefix of a
// final path turned back into the ordinary form.
std::wstring comparablePath(std::wstring path) {
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  constexpr std::wstring_view kUncPrefix = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
  // The UNC form is tested first because it also begins with the shorter prefix.
  // "\\?\UNC\srv\share" becomes "\\srv\share", and "\\?\C:\dir" becomes "C:\dir".
  if (path.starts_with(kUncPrefix)) {
    path = L"\\\\" + path.substr(kUncPrefix.size());
  } else if (path.starts_with(kLongPrefix)) {
    path = path.substr(kLongPrefix.size());
  }
  // Keeps the separator of a drive root: "C:\" stays whole, while "C:\dir\" becomes "C:\dir".
  while (path.size() > 1 && path.back() == L'\\' && path[path.size() - 2] != L':') {
    path.pop_back();
  }
  return path;
}

bool samePathText(const std::wstring& a, const std::wstring& b) {
  // The comparison takes int lengths, so longer texts count as different instead of being cut by
  // the cast. It ignores case by ordinal rules, independent of the user's locale.
  if (a.size() > 0x7FFFFFFF || b.size() > 0x7FFFFFFF) return false;
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The text a path query writes into a buffer, grown to the length it asks for; 0 is a failure.
template <typename Query>
Result<std::wstring> queriedPath(Query query) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = query(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return lastError();
    // For a path of 300 characters the first call returns 301, the size needed with its
    // terminator, which does not fit in 260. The second call gets 301 places and returns 300,
    // which is less, so the text is complete. Looping also covers a path that grows between calls.
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.assign(length, L'\0');
  }
}

Result<std::wstring> fullPathText(const std::wstring& path) {
  return queriedPath([&](wchar_t* out, DWORD size) {
    return ::GetFullPathNameW(path.c_str(), size, out, nullptr);
  });
}

// `path` with every 8.3 component in its long form; `path` itself when that cannot be told (a
// differing spelling is then refused, never guessed at).
std::wstring longPathText(const std::wstring& path) {
  auto longer = queriedPath(
      [&](wchar_t* out, DWORD size) { return ::GetLongPathNameW(path.c_str(), out, size); });
  return longer ? std::move(longer).value() : path;
}

// The same folder however it is spelled: long forms, '\' separators, no prefix, any case.
bool sameFolderPath(const std::wstring& a, const std::wstring& b) {
  return samePathText(comparablePath(longPathText(a)), comparablePath(longPathText(b)));
}

// Windows opens a directory only with the backup flag. The reparse flag opens a link itself, so
// the caller can see that it is one. A failure gives an empty handle, with the cause in
// GetLastError.
UniqueFileHandle openFolderAsItself(const std::wstring& path, DWORD access, DWORD share) {
  return UniqueFileHandle(
      ::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// READ_CONTROL is what heldFolderTrust needs later to read the owner and access list through this
// same handle.
constexpr DWORD kHoldAccess = FILE_LIST_DIRECTORY | READ_CONTROL;

bool isEntryComponent(std::string_view name) {
  // Refusing ':' keeps out drive prefixes and alternate data streams such as "file:stream";
  // refusing "." and ".." keeps a name from leaving its folder.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("\\/:") == std::string_view::npos;
}

}  // namespace

Result<HeldFolder> openHeldFolder(const std::string& dir) {
  TAVRUNE_ASSIGN_OR_RETURN(const auto wide, toWide(dir));
  TAVRUNE_ASSIGN_OR_RETURN(const auto full, fullPathText(wide));
  HeldFolder folder;
  // No delete sharing: nobody can rename or replace the folder while it is held.
  folder.handle = openFolderAsItself(full, kHoldAccess, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!folder.handle) return lastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder.handle.get(), &info)) return lastError();
  // The handle is open on the link itself here, so its own attributes show it. Links higher up in
  // the path show only in the path comparison below.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return osError(kErrorStoppedOnSymlink);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return osError(ERROR_DIRECTORY);
  TAVRUNE_ASSIGN_OR_RETURN(auto final, finalPathOf(folder.handle.get()));
  folder.path = comparablePath(std::move(final));
  // A link or junction on the way, or under Wine a Unix symbolic link, leads somewhere else;
  // another spelling of the same names (8.3, case) does not.
  if (!sameFolderPath(folder.path, full)) return osError(kErrorStoppedOnSymlink);
  TAVRUNE_ASSIGN_OR_RETURN(folder.key, fileKeyOf(folder.handle.get()));
  return folder;
}

bool heldFolderRemoved(const HeldFolder& folder) {
  FILE_STANDARD_INFO standard{};
  if (::GetFileInformationByHandleEx(folder.handle.get(), FileStandardInfo, &standard,
                                     sizeof standard) &&
      standard.DeletePending != FALSE) {
    return true;
  }
  // Windows keeps a held folder from going away; a Unix process under Wine does not ask.
  const UniqueFileHandle again = openFolderAsItself(folder.path, 0, kEntryShareAll);
  if (!again) {
    const DWORD error = ::GetLastError();
    // Only a missing path counts as removed; when the open fails for another reason, such as
    // denied access, the folder is taken to be still there.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  const auto key = fileKeyOf(again.get());
  // Another folder at the same path has another key, so the held one must have gone. If the key
  // cannot be read, the answer is not removed.
  return key && *key != folder.key;
}

Result<FolderTrust> heldFolderTrust(const HeldFolder& folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(folder.handle.get(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return osError(got);
  const UniqueLocalMemory owned(descriptor);
  const std::string serviceSid = processUserSid();
  const PSID service = asServiceSid(serviceSid);
  // The owner is judged before the access list, so a folder failing both tests is reported as
  // UntrustedOwner. Both pointers lie in the descriptor's memory, which `owned` keeps until the
  // return.
  if (!isTrustedAccount(owner, service)) return FolderTrust::UntrustedOwner;
  if (securityLetsOthersChange(owner, dacl, service, LocationRole::Ancestor)) {
    return FolderTrust::OthersMayDisplace;
  }
  return FolderTrust::Trusted;
}

Result<bool> ownedByAccountOrTrusted(HANDLE handle, std::string_view sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return osError(got);
  const UniqueLocalMemory owned(descriptor);
  const std::string serviceSid = processUserSid();
  if (isTrustedAccount(owner, asServiceSid(serviceSid))) return true;
  TAVRUNE_ASSIGN_OR_RETURN(const auto wide, toWide(sid));
  PSID account = nullptr;
  // Reached only when the owner is not a trusted account. Text that does not parse as a SID
  // matches nobody and gives false, not an error.
  if (!::ConvertStringSidToSidW(wide.c_str(), &account)) return false;
  const UniqueLocalMemory ownedAccount(account);
  return ::EqualSid(owner, account) != FALSE;
}

Status renameHeldFolderAside(HeldFolder& folder, std::string_view name) {
  if (!isEntryComponent(name)) return osError(ERROR_INVALID_NAME);
  TAVRUNE_ASSIGN_OR_RETURN(const auto wideName, toWide(name));
  const auto slash = folder.path.rfind(L'\\');
  if (slash == std::wstring::npos) return osError(ERROR_INVALID_NAME);
  // The hold shares no delete access, not even with another handle of this process.
  folder.handle.reset();
  const UniqueFileHandle again =
      openFolderAsItself(folder.path, DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!again) return lastError();
  TAVRUNE_ASSIGN_OR_RETURN(const auto key, fileKeyOf(again.get()));
  // Between closing and reopening, something else may have been put at the path; the key shows
  // whether this is still the folder that was held.
  if (key != folder.key) return osError(kErrorStoppedOnSymlink);
  // With the folder "C:\data\old" and the name "old.1" the target is "C:\data\old.1". As nothing
  // is replaced, an entry already there makes the rename fail.
  return renameByHandle(again.get(), folder.path.substr(0, slash + 1) + wideName, false);
}

Result<std::wstring> entryPathOf(const HeldFolder& folder, std::string_view relative) {
  std::wstring path = folder.path;
  for (;;) {
    const auto slash = relative.find('/');
    // "a/b" appends "\a" and then "\b". With no slash left, the whole rest is the last name. An
    // empty path, "a//b" and "a/" all contain an empty component and are refused.
    const std::string_view name = relative.substr(0, slash);
    if (!isEntryComponent(name)) return osError(ERROR_INVALID_NAME);
    TAVRUNE_ASSIGN_OR_RETURN(const auto wide, toWide(name));
    path += L'\\';
    path += wide;
    if (slash == std::string_view::npos) return path;
    relative.remove_prefix(slash + 1);
  }
}

Result<UniqueFileHandle> openEntryAsItself(const std::wstring& path, DWORD access, DWORD share,
                                           DWORD disposition, DWORD flags) {
  // The two SECURITY flags matter if the name leads to a named pipe: its server may then identify
  // this process but not act in its name.
  UniqueFileHandle file(::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                                          SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | flags,
                                      nullptr));
  if (!file) return lastError();
  // What was opened must be the entry itself, not something a link on the way led to.
  TAVRUNE_ASSIGN_OR_RETURN(auto final, finalPathOf(file.get()));
  // Only the resolved side is normalised, so `path` must already have the form entryPathOf builds
  // from a held folder. Case may differ, but an 8.3 short name does not match its long form and is
  // refused.
  if (!samePathText(comparablePath(std::move(final)), path)) {
    return osError(kErrorStoppedOnSymlink);
  }
  return file;
}

Status checkPlainFile(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return osError(kErrorStoppedOnSymlink);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return lastError();
  // A second hard link would let the same content be reached under a name outside the folder, so
  // exactly one link is required. A file with no link left fails as well.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1) {
    return osError(kErrorStoppedOnSymlink);
  }
  return {};
}

Status renameByHandle(HANDLE file, const std::wstring& target, bool replace) {
  // The structure wants the length in bytes, without a terminator: the 12 characters of
  // "C:\d\new.txt" count as 24.
  const std::size_t nameBytes = target.size() * sizeof(wchar_t);
  if (nameBytes > 0xFFFF'FFF0) return osError(ERROR_FILENAME_EXCED_RANGE);
  // FILE_RENAME_INFO ends in a name of variable length.
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  // With no root directory, the name has to be a full path.
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, target.data(), nameBytes);
  if (!::SetFileInformationByHandle(file, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size()))) {
    return lastError();
  }
  return {};
}

Status deleteByHandle(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  // This only marks the file; its name goes away once the open handles are closed, the caller's
  // included.
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
    return lastError();
  }
  return {};
}

}  // namespace tavrune::platform::win32
