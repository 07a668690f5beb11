#include "platform/internet_options.h"

#include "platform/no_destructor.h"
#include "platform/real_services.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wininet.h>

namespace tavrune::platform {
namespace {

class Win32InternetOptions final : public InternetOptions {
 public:
  void setOption(std::uint32_t option) override {
    (void)::InternetSetOptionW(nullptr, option, nullptr, 0);
  }
};

}  // namespace

InternetOptions& systemInternetOptions() {
  static NoDestructor<Win32InternetOptions> options;
  return *options;
}

}  // namespace tavrune::platform
