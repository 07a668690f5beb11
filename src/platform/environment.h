#pragma once
// Environment variable lookup.
//
// Thread safety: `get` may be called from any thread; the service never changes its own
// environment, which is what makes the lookup safe alongside other threads.

#include <optional>
#include <string>
#include <string_view>

namespace tavrune::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value as UTF-8, or nothing when it is not set.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
};

}  // namespace tavrune::platform
