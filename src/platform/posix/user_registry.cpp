#include "platform/user_registry.h"

#include "platform/no_destructor.h"
#include "platform/os_error.h"
#include "platform/real_services.h"

namespace tavrune::platform {
namespace {

class NoUserRegistry final : public UserRegistry {
 public:
  Result<std::unique_ptr<RegistryKey>> openUsersSubkey(const std::string& /*path*/,
                                                       RegistryAccess /*access*/) override {
    return Error{kErrorFileNotFound, "there is no registry on this platform", {}};
  }
};

}  // namespace

UserRegistry& systemUserRegistry() {
  // Built on the first call; later calls return the same object.
  static NoDestructor<NoUserRegistry> registry;
  return *registry;
}

}  // namespace tavrune::platform
