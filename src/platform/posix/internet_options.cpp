#include "platform/internet_options.h"

#include "platform/no_destructor.h"
#include "platform/real_services.h"

namespace tavrune::platform {
namespace {

class NoInternetOptions final : public InternetOptions {
 public:
  void setOption(std::uint32_t /*option*/) override {}
};

}  // namespace

InternetOptions& systemInternetOptions() {
  static NoDestructor<NoInternetOptions> options;
  return *options;
}

}  // namespace tavrune::platform
