#pragma once
// Environment variable lookup.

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
