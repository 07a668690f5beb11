#include "platform/threads.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "platform/os_error.h"

namespace tavrune::platform {
namespace {

class SystemThreads final : public ThreadLauncher {
 public:
  Status launch(const std::string& name, std::function<void()> body) override {
    try {
      std::thread([name, body = std::move(body)]() mutable {
        nameCurrentThread(name);
        body();
      }).detach();
    } catch (const std::system_error& e) {
      return osError(e.code().value());
    }
    return {};
  }
};

}  // namespace

ThreadLauncher& systemThreads() {
  static SystemThreads threads;
  return threads;
}

void nameCurrentThread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace tavrune::platform
