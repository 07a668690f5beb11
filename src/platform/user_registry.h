#pragma once
// Keys of the loaded user hives under HKEY_USERS: opening one, reading a value's raw data and
// type, and writing a 32-bit number.
//
// `openUsersSubkey(path, access)` is RegOpenKeyExW(HKEY_USERS, path, 0, access); the key is closed
// (RegCloseKey) when the returned RegistryKey is destroyed. `readRaw(name)` reads the value
// through `readRawRegistryValue` (registry_value.h) over RegQueryValueExW. `setDword(name, value)`
// is RegSetValueExW(key, name, 0, REG_DWORD, the four little-endian bytes, 4). Failures carry the
// system error code the call returned and its rendered text.
//
// Platform differences: Linux has no registry; `openUsersSubkey` always fails there with
// ERROR_FILE_NOT_FOUND (2), as for a user whose hive is not loaded.
//
// Thread safety: `UserRegistry` may be used from any thread; a RegistryKey by one thread at a
// time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/registry_value.h"
#include "platform/result.h"

namespace tavrune::platform {

// Access rights asked of RegOpenKeyExW, with their Windows values.
enum class RegistryAccess : std::uint32_t {
  QueryValue = 0x1,  // KEY_QUERY_VALUE
  SetValue = 0x2,    // KEY_SET_VALUE
};

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  [[nodiscard]] virtual Result<RawRegistryValue> readRaw(std::string_view name) = 0;
  [[nodiscard]] virtual Status setDword(std::string_view name, std::uint32_t value) = 0;
};

class UserRegistry {
 public:
  virtual ~UserRegistry() = default;
  // `path` is relative to HKEY_USERS, with '\' between its parts.
  [[nodiscard]] virtual Result<std::unique_ptr<RegistryKey>> openUsersSubkey(
      const std::string& path, RegistryAccess access) = 0;
};

}  // namespace tavrune::platform
