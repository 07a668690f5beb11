#include "platform/win32/trusted_location.h"

#include <aclapi.h>

#include <array>
#include <memory>
#include <string_view>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace tavrune::platform::win32 {
namespace {

// Rights that let their holder replace or take away what already is there.
constexpr DWORD kDisplaceRights = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;

DWORD forbiddenRights(LocationRole role) {
  switch (role) {
    case LocationRole::Ancestor:
      return kDisplaceRights;
    case LocationRole::OwnFolder:
      return kDisplaceRights | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
    case LocationRole::File:
      return FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;
  }
  return ~DWORD{0};
}

// What an ACE's mask grants on a file or folder, its generic rights mapped to specific ones.
DWORD mappedMask(DWORD mask) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  ::MapGenericMask(&mask, &mapping);
  return mask;
}

// NT SERVICE\TrustedInstaller: S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464.
bool isTrustedInstaller(PSID sid) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID installer = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 6, SECURITY_SERVICE_ID_BASE_RID, 956008885U, 3418522649U,
                                  1831038044U, 1853292631U, 2271478464U, 0, 0, &installer)) {
    return false;
  }
  const std::unique_ptr<void, decltype(&::FreeSid)> owned(installer, &::FreeSid);
  return ::EqualSid(sid, installer) != FALSE;
}

bool isTrustedAccount(PSID sid, PSID service) {
  if (sid == nullptr || !::IsValidSid(sid)) return false;
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || isTrustedInstaller(sid) ||
         (service != nullptr && ::EqualSid(sid, service));
}

// The SID an allow ACE names; every allow kind keeps its mask where ACCESS_ALLOWED_ACE does.
PSID sidOfAllowAce(const ACE_HEADER* header) {
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      return const_cast<DWORD*>(&ace->SidStart);
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
      // The SID follows the GUIDs that the flags say are present.
      const auto* at = reinterpret_cast<const BYTE*>(&ace->ObjectType);
      if ((ace->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
      if ((ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
      return const_cast<BYTE*>(at);
    }
    default:
      return nullptr;
  }
}

bool isAllowAce(BYTE type) {
  return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
         type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
}

// Deny ACEs only ever take rights away; an ACE of any other kind in a DACL is not understood.
bool isDenyAce(BYTE type) {
  return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
         type == ACCESS_DENIED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

// Whether what `handle` is open on may be changed by others; any failure to tell counts as yes.
bool handleLetsOthersChange(HANDLE handle, PSID service, LocationRole role) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(handle, SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return true;
  const UniqueLocalMemory owned(descriptor);
  return securityLetsOthersChange(owner, dacl, service, role);
}

bool isPlainFolder(HANDLE folder) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::string shown(std::wstring_view path) {
  constexpr std::wstring_view kPrefix = L"\\\\?\\";
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  return toUtf8Lossy(path);
}

}  // namespace

bool securityLetsOthersChange(PSID owner, const ACL* dacl, PSID service, LocationRole role) {
  if (!isTrustedAccount(owner, service)) return true;
  if (dacl == nullptr) return true;
  const DWORD forbidden = forbiddenRights(role);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &entry)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (isDenyAce(header->AceType)) continue;
    if (!isAllowAce(header->AceType)) return true;
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto mask = mappedMask(reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask);
    if ((mask & forbidden) == 0) continue;
    if (!isTrustedAccount(sidOfAllowAce(header), service)) return true;
  }
  return false;
}

std::string processUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  std::string sid(length, '\0');
  if (!::CopySid(length, sid.data(), user->User.Sid)) return {};
  return sid;
}

std::optional<std::string> untrustedLocationOf(HANDLE file, const std::wstring& finalPath) {
  std::string serviceSid = processUserSid();
  PSID service = serviceSid.empty() ? nullptr : static_cast<PSID>(serviceSid.data());
  // "\\?\X:\" and what follows; a share or a device is nothing the service can vouch for.
  constexpr std::size_t kRootLength = 7;
  if (finalPath.size() <= kRootLength || !finalPath.starts_with(L"\\\\?\\") ||
      finalPath[5] != L':' || finalPath[6] != L'\\') {
    return shown(finalPath);
  }
  std::size_t end = kRootLength;
  const std::size_t ownFolderEnd = finalPath.rfind(L'\\');
  for (;;) {
    const std::wstring folder = finalPath.substr(0, end);
    // The folder ending at the last separator is the file's own; a file in the root has the root.
    const LocationRole role =
        end >= ownFolderEnd ? LocationRole::OwnFolder : LocationRole::Ancestor;
    const UniqueFileHandle opened(::CreateFileW(
        folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT |
            SECURITY_IDENTIFICATION,
        nullptr));
    if (!opened || !isPlainFolder(opened.get()) ||
        handleLetsOthersChange(opened.get(), service, role)) {
      return shown(folder);
    }
    const std::size_t next = finalPath.find(L'\\', end + 1);
    if (next == std::wstring::npos) break;
    end = next;
  }
  if (handleLetsOthersChange(file, service, LocationRole::File)) return shown(finalPath);
  return std::nullopt;
}

}  // namespace tavrune::platform::win32
