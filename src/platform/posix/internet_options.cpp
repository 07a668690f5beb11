#include "platform/internet_options.h"

namespace tavrune::platform {
namespace {

class NoInternetOptions final : public InternetOptions {
 public:
  void setOption(std::uint32_t /*option*/) override {}
};

}  // namespace

InternetOptions& systemInternetOptions() {
  static NoInternetOptions options;
  return options;
}

}  // namespace tavrune::platform
