/*
 * Serves variable lookups from a mutex-guarded map and hands out copies, so a result stays valid
 * after a later change.
 */
#include "fakes/fake_environment.h"

#include <utility>

namespace tavrune::testing {

FakeEnvironment::FakeEnvironment(std::string name, std::string value) {
  values_.emplace(std::move(name), std::move(value));
}

std::optional<std::string> FakeEnvironment::get(std::string_view name) const {
  const std::lock_guard lock(mutex_);
  // The map's transparent comparator lets a string_view be looked up without building a string.
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FakeEnvironment::set(std::string name, std::string value) {
  const std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::move(name), std::move(value));
}

void FakeEnvironment::unset(std::string_view name) {
  const std::lock_guard lock(mutex_);
  // Unsetting a name that is not there does nothing.
  const auto it = values_.find(name);
  if (it != values_.end()) values_.erase(it);
}

}  // namespace tavrune::testing
