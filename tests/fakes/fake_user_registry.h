#pragma once
// An in-memory HKEY_USERS: keys by path, each a map of value names to raw values (type and bytes).
//
// A key exists once a value has been put into it (`put`, `putDword`, `putText`) or it was created
// with `createKey`; opening a missing key fails with ERROR_FILE_NOT_FOUND (2). `failOpen(path,
// access, code)` makes opens of that key with that access fail with `code`; `failWrites(code)`
// makes every setDword fail. Reading a missing value fails with 2. Every open is recorded with its
// access, and a key counts as open until its RegistryKey is destroyed (`openKeys`).
//
// Thread safety: all members may be called from any thread. RegistryKey objects must not outlive
// the FakeUserRegistry.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/user_registry.h"

namespace tavrune::testing {

class FakeUserRegistry final : public platform::UserRegistry {
 public:
  Result<std::unique_ptr<platform::RegistryKey>> openUsersSubkey(
      const std::string& path, platform::RegistryAccess access) override;

  void createKey(const std::string& path);
  void put(const std::string& path, const std::string& name, platform::RawRegistryValue value);
  void putDword(const std::string& path, const std::string& name, std::uint32_t value);
  // A REG_SZ (or `type`) holding the UTF-16 form of `text` with its terminating zero.
  void putText(const std::string& path, const std::string& name, std::u16string_view text,
               std::uint32_t type = 1);
  void erase(const std::string& path, const std::string& name);

  void failOpen(const std::string& path, platform::RegistryAccess access, std::int64_t code);
  void failWrites(std::int64_t code);

  [[nodiscard]] std::optional<platform::RawRegistryValue> value(const std::string& path,
                                                                const std::string& name) const;
  [[nodiscard]] std::vector<std::pair<std::string, platform::RegistryAccess>> opens() const;
  [[nodiscard]] int openKeys() const;

 private:
  class Key;
  using Values = std::map<std::string, platform::RawRegistryValue, std::less<>>;

  mutable std::mutex mutex_;
  std::map<std::string, Values> keys_;
  std::map<std::pair<std::string, platform::RegistryAccess>, std::int64_t> openFailures_;
  std::optional<std::int64_t> writeFailure_;
  std::vector<std::pair<std::string, platform::RegistryAccess>> opens_;
  int openKeys_ = 0;
};

}  // namespace tavrune::testing
