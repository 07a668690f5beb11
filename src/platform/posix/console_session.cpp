#include "platform/console_session.h"

#include "platform/no_destructor.h"
#include "platform/real_services.h"

namespace tavrune::platform {
namespace {

// Linux has no console session whose user owns per-user proxy settings.
class NoConsoleSession final : public ConsoleSession {
 public:
  std::optional<std::string> consoleUserSid() const override { return std::nullopt; }
};

}  // namespace

const ConsoleSession& systemConsoleSession() {
  static const NoDestructor<NoConsoleSession> session;
  return *session;
}

}  // namespace tavrune::platform
