#include "service/runtime.h"

#include <algorithm>
#include <system_error>

#include <boost/asio/steady_timer.hpp>

#include "platform/os_error.h"

namespace tavrune::service {
namespace {

constexpr std::size_t kV1Threads = 256;
constexpr std::size_t kV1StopThreads = 32;

}  // namespace

ServiceRuntime::ServiceRuntime(ConstructionKey, platform::ThreadLauncher& threads)
    : work_(boost::asio::make_work_guard(io_)),
      blocking_(threads),
      v1Work_(threads, kV1Threads, std::chrono::seconds(10), "v1-route"),
      v1Stops_(threads, kV1StopThreads, std::chrono::seconds(10), "v1-stop") {}

ServiceRuntime::~ServiceRuntime() {
  // After an explicit shutdown workers_ is already empty, so no thread is joined twice.
  shutdownWithoutWaiting();
}

Result<std::unique_ptr<ServiceRuntime>> ServiceRuntime::create(platform::ThreadLauncher& threads,
                                                               unsigned workers,
                                                               unsigned connectionLoops) {
  const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
  if (workers == 0) workers = processors;
  if (connectionLoops == 0) connectionLoops = processors;
  auto runtime = std::make_unique<ServiceRuntime>(ConstructionKey{}, threads);
  try {
    for (unsigned i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([io = &runtime->io_] {
        platform::nameCurrentThread("runtime-worker");
        io->run();
      });
    }
    for (unsigned i = 0; i < connectionLoops; ++i) {
      auto& loop = runtime->loops_.emplace_back(std::make_unique<Loop>());
      // A timer makes the loop's reactor (its event and wake-up descriptors) now rather than at
      // its first connection, where a failure would be thrown inside an accept.
      (void)boost::asio::steady_timer(loop->io);
      runtime->workers_.emplace_back([io = &loop->io] {
        platform::nameCurrentThread("runtime-conn");
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    return platform::osError(e.code().value());
  }
  return runtime;
}

boost::asio::io_context::executor_type ServiceRuntime::connectionExecutor() {
  // create() makes at least one loop or no runtime at all.
  const std::size_t next = nextLoop_.fetch_add(1, std::memory_order_relaxed);
  // With 4 loops, counter values 0 to 5 pick loops 0, 1, 2, 3, 0, 1. Relaxed order is enough
  // because only the counter's own value matters.
  return loops_[next % loops_.size()]->io.get_executor();
}

void ServiceRuntime::shutdownWithoutWaiting() {
  work_.reset();
  io_.stop();
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
  workers_.clear();
  blocking_.abandon();
  v1Work_.abandon();
  v1Stops_.abandon();
}

}  // namespace tavrune::service
