#include "service/runtime.h"

#include <algorithm>
#include <system_error>

#include "platform/os_error.h"

namespace tavrune::service {

ServiceRuntime::ServiceRuntime(ConstructionKey)
    : work_(boost::asio::make_work_guard(io_)), blocking_(platform::systemThreads()) {}

ServiceRuntime::~ServiceRuntime() {
  shutdownWithoutWaiting();
}

Result<std::unique_ptr<ServiceRuntime>> ServiceRuntime::create(unsigned workers) {
  if (workers == 0) workers = std::max(1U, std::thread::hardware_concurrency());
  auto runtime = std::make_unique<ServiceRuntime>(ConstructionKey{});
  try {
    for (unsigned i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([io = &runtime->io_] {
        platform::nameCurrentThread("runtime-worker");
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    return platform::osError(e.code().value());
  }
  return runtime;
}

void ServiceRuntime::shutdownWithoutWaiting() {
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
  workers_.clear();
  blocking_.abandon();
}

}  // namespace tavrune::service
