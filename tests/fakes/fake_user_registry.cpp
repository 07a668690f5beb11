/*
 * Keeps registry keys in nested maps and hands out Key objects that hold just a path and a
 * reference back. Reads and writes through a Key go to the registry's maps under its one mutex, so
 * values a test puts or erases later are seen by keys already open, and writes through a Key show
 * in `value`. `openUsersSubkey` raises the open count and Key's destructor lowers it.
 */
#include "fakes/fake_user_registry.h"

#include "platform/os_error.h"

namespace tavrune::testing {

class FakeUserRegistry::Key final : public platform::RegistryKey {
 public:
  Key(FakeUserRegistry& registry, std::string path) : registry_(registry), path_(std::move(path)) {}
  ~Key() override {
    const std::lock_guard lock(registry_.mutex_);
    --registry_.openKeys_;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  Result<platform::RawRegistryValue> readRaw(std::string_view name) override {
    const std::lock_guard lock(registry_.mutex_);
    // `operator[]` would create a missing key, but here the key is present: `openUsersSubkey`
    // checked for it, and `erase` removes values, not keys.
    const auto& values = registry_.keys_[path_];
    const auto it = values.find(name);
    if (it == values.end()) return platform::osError(platform::kErrorFileNotFound);
    return it->second;
  }

  Status setDword(std::string_view name, std::uint32_t value) override {
    const std::lock_guard lock(registry_.mutex_);
    if (registry_.writeFailure_) return platform::osError(*registry_.writeFailure_);
    // Stored low byte first, as a REG_DWORD is: 0x01020304 becomes 04 03 02 01.
    registry_.keys_[path_].insert_or_assign(
        std::string(name),
        platform::RawRegistryValue{platform::kRegDword,
                                   {static_cast<std::uint8_t>(value & 0xFF),
                                    static_cast<std::uint8_t>((value >> 8) & 0xFF),
                                    static_cast<std::uint8_t>((value >> 16) & 0xFF),
                                    static_cast<std::uint8_t>((value >> 24) & 0xFF)}});
    return {};
  }

 private:
  FakeUserRegistry& registry_;
  const std::string path_;
};

Result<std::unique_ptr<platform::RegistryKey>> FakeUserRegistry::openUsersSubkey(
    const std::string& path, platform::RegistryAccess access) {
  const std::lock_guard lock(mutex_);
  opens_.emplace_back(path, access);
  // An injected failure is matched on path and access together, so opening the same path with
  // another access is unaffected. It wins over a missing key.
  if (const auto it = openFailures_.find({path, access}); it != openFailures_.end()) {
    return platform::osError(it->second);
  }
  if (!keys_.contains(path)) return platform::osError(platform::kErrorFileNotFound);
  ++openKeys_;
  return std::unique_ptr<platform::RegistryKey>(std::make_unique<Key>(*this, path));
}

void FakeUserRegistry::createKey(const std::string& path) {
  const std::lock_guard lock(mutex_);
  keys_[path];
}

void FakeUserRegistry::put(const std::string& path, const std::string& name,
                           platform::RawRegistryValue value) {
  const std::lock_guard lock(mutex_);
  keys_[path].insert_or_assign(name, std::move(value));
}

void FakeUserRegistry::putDword(const std::string& path, const std::string& name,
                                std::uint32_t value) {
  // No lock here or in `putText`: `put` takes the mutex, and taking it twice on one thread would
  // deadlock.
  put(path, name,
      {platform::kRegDword,
       {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF),
        static_cast<std::uint8_t>((value >> 16) & 0xFF),
        static_cast<std::uint8_t>((value >> 24) & 0xFF)}});
}

void FakeUserRegistry::putText(const std::string& path, const std::string& name,
                               std::u16string_view text, std::uint32_t type) {
  platform::RawRegistryValue value{type, {}};
  // Each unit goes in low byte first: `A` (0x0041) gives 41 00, and the two zeros after the loop
  // make 41 00 00 00. Empty text gives just the two zeros.
  for (const char16_t unit : text) {
    value.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    value.data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  value.data.push_back(0);
  value.data.push_back(0);
  put(path, name, std::move(value));
}

void FakeUserRegistry::erase(const std::string& path, const std::string& name) {
  const std::lock_guard lock(mutex_);
  // The key stays when its last value goes, so it can still be opened. A missing key or value is
  // ignored.
  if (const auto it = keys_.find(path); it != keys_.end()) it->second.erase(name);
}

void FakeUserRegistry::failOpen(const std::string& path, platform::RegistryAccess access,
                                std::int64_t code) {
  const std::lock_guard lock(mutex_);
  openFailures_[{path, access}] = code;
}

void FakeUserRegistry::failWrites(std::int64_t code) {
  const std::lock_guard lock(mutex_);
  // `put` and the methods built on it don't look at this, so a test can still fill keys while
  // writes through a Key fail.
  writeFailure_ = code;
}

std::optional<platform::RawRegistryValue> FakeUserRegistry::value(const std::string& path,
                                                                  const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto key = keys_.find(path);
  if (key == keys_.end()) return std::nullopt;
  const auto it = key->second.find(name);
  if (it == key->second.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, platform::RegistryAccess>> FakeUserRegistry::opens() const {
  const std::lock_guard lock(mutex_);
  return opens_;
}

int FakeUserRegistry::openKeys() const {
  const std::lock_guard lock(mutex_);
  return openKeys_;
}

}  // namespace tavrune::testing
