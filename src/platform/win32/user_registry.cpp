#include "platform/user_registry.h"

#include <windows.h>

#include <array>
#include <utility>

#include "platform/no_destructor.h"
#include "platform/os_error.h"
#include "platform/real_services.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace tavrune::platform {
namespace {

class Win32RegistryKey final : public RegistryKey {
 public:
  explicit Win32RegistryKey(win32::UniqueHkey key) : key_(std::move(key)) {}

  Result<RawRegistryValue> readRaw(std::string_view name) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto wideName, win32::toWide(name));
    return readRawRegistryValue([&](std::uint32_t& type, std::span<std::uint8_t> buffer,
                                    std::uint32_t& length) -> std::int64_t {
      DWORD valueType = 0;
      // In and out: the call takes the buffer's capacity in bytes and stores the value's size,
      // also when it answers ERROR_MORE_DATA, so `length` is handed back whatever the status.
      DWORD size = length;
      const LSTATUS status = ::RegQueryValueExW(key_.get(), wideName.c_str(), nullptr, &valueType,
                                                buffer.data(), &size);
      type = valueType;
      length = size;
      return status;
    });
  }

  Status setDword(std::string_view name, std::uint32_t value) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto wideName, win32::toWide(name));
    // REG_DWORD data is little-endian: 0x00000102 is stored as the bytes 02 01 00 00.
    const std::array<BYTE, 4> bytes{
        static_cast<BYTE>(value & 0xFF), static_cast<BYTE>((value >> 8) & 0xFF),
        static_cast<BYTE>((value >> 16) & 0xFF), static_cast<BYTE>((value >> 24) & 0xFF)};
    const LSTATUS status = ::RegSetValueExW(key_.get(), wideName.c_str(), 0, REG_DWORD,
                                            bytes.data(), static_cast<DWORD>(bytes.size()));
    if (status != ERROR_SUCCESS) return osError(status);
    return {};
  }

 private:
  win32::UniqueHkey key_;
};

class Win32UserRegistry final : public UserRegistry {
 public:
  Result<std::unique_ptr<RegistryKey>> openUsersSubkey(const std::string& path,
                                                       RegistryAccess access) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto widePath, win32::toWide(path));
    win32::UniqueHkey key;
    const LSTATUS status =
        ::RegOpenKeyExW(HKEY_USERS, widePath.c_str(), 0, static_cast<REGSAM>(access), key.put());
    if (status != ERROR_SUCCESS) return osError(status);
    return std::unique_ptr<RegistryKey>(std::make_unique<Win32RegistryKey>(std::move(key)));
  }
};

}  // namespace

UserRegistry& systemUserRegistry() {
  static NoDestructor<Win32UserRegistry> registry;
  return *registry;
}

}  // namespace tavrune::platform
