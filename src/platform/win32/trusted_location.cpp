#include "platform/win32/trusted_location.h"

#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/win32/last_error.h"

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
    // Without a SID to compare with, the account is not accepted.
    return false;
  }
  const std::unique_ptr<void, decltype(&::FreeSid)> owned(installer, &::FreeSid);
  return ::EqualSid(sid, installer) != FALSE;
}

// The SID an allow ACE names; every allow kind keeps its mask where ACCESS_ALLOWED_ACE does.
PSID sidOfAllowAce(const ACE_HEADER* header) {
  // Must handle the same ACE types as isAllowAce: a type accepted there but missing here would
  // give a null SID, which counts as an account that is not accepted.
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
      // An absent GUID takes up no space. With only the inherited type present, the SID starts 16
      // bytes after ObjectType; with both GUIDs it starts 32 bytes after, and with neither right
      // at it.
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

bool isDriveAbsolute(std::wstring_view path) {
  return path.size() >= 3 &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
         path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

// Whether the component's own security lets others change it in `role`; what cannot be read
// counts as changeable.
bool componentLetsOthersChange(const Component& component, PSID service, LocationRole role) {
  if (!component.descriptor) return true;
  auto* descriptor = static_cast<PSECURITY_DESCRIPTOR>(component.descriptor.get());
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted)) return true;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  BOOL daclDefaulted = FALSE;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted)) return true;
  return securityLetsOthersChange(owner, present ? dacl : nullptr, service, role);
}

bool isPlainFolder(const Component& component) {
  return (component.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (component.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

bool isTrustedAccount(PSID sid, PSID service) {
  if (sid == nullptr || !::IsValidSid(sid)) return false;
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || isTrustedInstaller(sid) ||
         (service != nullptr && ::EqualSid(sid, service));
}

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
  // The call above is meant to fail and only report the size; a size still at zero means that the
  // token could not be read.
  if (size == 0) return {};
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  std::string sid(length, '\0');
  // The SID in TOKEN_USER is a pointer into the local buffer, so its bytes are copied out before
  // that buffer goes away.
  if (!::CopySid(length, sid.data(), user->User.Sid)) return {};
  return sid;
}

std::optional<std::wstring> localFixedPath(const std::wstring& path) {
  if (!isDriveAbsolute(path)) return std::nullopt;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return std::nullopt;
    // Too small a buffer gives the size it needs, terminator included; success gives less.
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.assign(length, L'\0');
  }
  // A reserved name ("C:\x\CON") normalises to a device; a drive-relative form cannot remain.
  if (!isDriveAbsolute(full) || full[2] != L'\\') return std::nullopt;
  const std::wstring root{full[0], L':', L'\\'};
  if (::GetDriveTypeW(root.c_str()) != DRIVE_FIXED) return std::nullopt;
  return full;
}

WalkOutcome walkToFile(const std::wstring& path, const ComponentReader& read, PSID service) {
  constexpr std::size_t kRootLength = 3;  // "X:\"
  if (path.size() <= kRootLength || path.back() == L'\\') return osError(ERROR_ACCESS_DENIED);
  const std::size_t ownFolderEnd = std::max(path.rfind(L'\\'), kRootLength);
  // The folders stay open until the file is: none of them can be renamed meanwhile.
  std::vector<Component> folders;
  std::size_t end = kRootLength;
  while (end <= ownFolderEnd) {
    const std::wstring folder = path.substr(0, end);
    auto component = read(folder, ComponentKind::Folder);
    if (!component) return component.error();
    const LocationRole role =
        end == ownFolderEnd ? LocationRole::OwnFolder : LocationRole::Ancestor;
    if (!isPlainFolder(*component) || componentLetsOthersChange(*component, service, role)) {
      return UntrustedPlace{folder};
    }
    folders.push_back(std::move(component).value());
    if (end == ownFolderEnd) break;
    end = std::min(path.find(L'\\', end + 1), ownFolderEnd);
  }
  auto file = read(path, ComponentKind::File);
  if (!file) return file.error();
  if ((file->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return osError(ERROR_ACCESS_DENIED);
  if ((file->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      componentLetsOthersChange(*file, service, LocationRole::File)) {
    return UntrustedPlace{path};
  }
  return std::move(file).value();
}

Result<Component> openComponent(const std::wstring& path, ComponentKind kind) {
  const std::wstring name = L"\\\\?\\" + path;
  const bool folder = kind == ComponentKind::Folder;
  constexpr DWORD kAsItself =
      FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  UniqueFileHandle handle(::CreateFileW(
      name.c_str(), folder ? READ_CONTROL | FILE_READ_ATTRIBUTES : GENERIC_READ,
      folder ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      folder ? kAsItself | FILE_FLAG_BACKUP_SEMANTICS : kAsItself | FILE_ATTRIBUTE_NORMAL,
      nullptr));
  if (!handle) return lastError();
  if (!folder && ::GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return osError(ERROR_ACCESS_DENIED);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return lastError();
  Component component;
  component.attributes = info.dwFileAttributes;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
    component.descriptor = UniqueLocalMemory(descriptor);
  }
  component.handle = std::move(handle);
  return component;
}

}  // namespace tavrune::platform::win32
