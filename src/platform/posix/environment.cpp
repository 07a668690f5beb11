#include "platform/environment.h"

#include "platform/no_destructor.h"
#include "platform/real_services.h"

#include <cstdlib>

namespace tavrune::platform {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a terminating NUL, which a string_view does not guarantee.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const Environment& processEnvironment() {
  static const NoDestructor<ProcessEnvironment> env;
  return *env;
}

}  // namespace tavrune::platform
