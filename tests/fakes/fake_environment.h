#pragma once
// Environment variables held in a map: set, unset, and nothing else is there.
//
// Thread safety: all members may be called from any thread.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace tavrune::testing {

class FakeEnvironment final : public platform::Environment {
 public:
  FakeEnvironment() = default;
  // Starts with one variable set.
  FakeEnvironment(std::string name, std::string value);

  std::optional<std::string> get(std::string_view name) const override;

  void set(std::string name, std::string value);
  void unset(std::string_view name);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace tavrune::testing
