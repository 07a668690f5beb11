#include "platform/threads.h"

#include <system_error>
#include <thread>

#include "platform/no_destructor.h"
#include "platform/os_error.h"
#include "platform/real_services.h"

namespace tavrune::platform {
namespace {

// The standard library's own error category may not use the system's codes (MinGW reports
// errno values), so only the system category goes through the system's message table.
Error threadStartError(const std::error_code& code) {
  if (code.category() == std::system_category()) return osError(code.value());
  return Error{
      code.value(), code.message() + " (os error " + std::to_string(code.value()) + ")", {}};
}

class SystemThreads final : public ThreadLauncher {
 public:
  Status launch(const std::string& name, std::function<void()> body) override {
    try {
      std::thread([name, body = std::move(body)]() mutable {
        nameCurrentThread(name);
        body();
      }).detach();
    } catch (const std::system_error& e) {
      return threadStartError(e.code());
    }
    return {};
  }
};

}  // namespace

ThreadLauncher& systemThreads() {
  static NoDestructor<SystemThreads> threads;
  return *threads;
}

}  // namespace tavrune::platform
