#include "platform/environment.h"

#include <windows.h>

#include "platform/no_destructor.h"
#include "platform/real_services.h"
#include "platform/win32/wide.h"

namespace tavrune::platform {
namespace {

// A value that is not valid UTF-16 (a lone surrogate) counts as not set: it cannot be handed on
// as UTF-8 without turning into a different value.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    auto wideName = win32::toWide(name);
    if (!wideName) return std::nullopt;
    std::wstring value(64, L'\0');
    // The value may change between the size query and the read; repeat until it fits.
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n = ::GetEnvironmentVariableW(wideName->c_str(), value.data(),
                                                static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
        return std::string();
      }
      if (n < value.size()) {
        value.resize(n);
        break;
      }
      value.resize(n);
    }
    auto utf8 = win32::toUtf8(value);
    if (!utf8) return std::nullopt;
    return std::move(utf8).value();
  }
};

}  // namespace

const Environment& processEnvironment() {
  static const NoDestructor<ProcessEnvironment> env;
  return *env;
}

}  // namespace tavrune::platform
