#pragma once
// The service runtime: a multi-threaded asynchronous runtime (one Asio io_context with one
// worker per logical processor, I/O and timers) and a pool for blocking work.
//
// `shutdownWithoutWaiting` tells the workers to stop and joins them, and abandons the blocking
// pool's tasks instead of waiting for them.

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/result.h"
#include "service/blocking_pool.h"

namespace tavrune::service {

class ServiceRuntime {
 public:
  // Starts `workers` threads (0: one per logical processor).
  [[nodiscard]] static Result<std::unique_ptr<ServiceRuntime>> create(unsigned workers = 0);

  class ConstructionKey {
    friend class ServiceRuntime;
    ConstructionKey() = default;
  };
  explicit ServiceRuntime(ConstructionKey);
  ~ServiceRuntime();
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  [[nodiscard]] boost::asio::io_context& io() { return io_; }
  [[nodiscard]] BlockingPool& blocking() { return blocking_; }

  void shutdownWithoutWaiting();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace tavrune::service
