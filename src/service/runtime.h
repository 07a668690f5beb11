#pragma once
// The service runtime: a multi-threaded asynchronous runtime and a pool for blocking work.
//
// The runtime has three kinds of threads. Its workers share one Asio io_context (one worker per
// logical processor): they run the control server's acceptor, the watchdog and short work that
// must not run on a connection loop (decoding a large body). The v1 routes' work, which may block
// (hashing a file for up to its budget, waiting for an ended core), runs on threads of its own:
// /start on `v1Work` (one request a thread, up to 256 at once, the next ones queued), so that
// nothing else ever waits behind it, and /stop on `v1Stops` (up to 32 at once), so that however
// many /start requests fill their threads, a /stop never waits for one of them. A /stop only waits
// for the core slot lock and the end of a core, so a few threads serve any number of them. Its
// connection loops are io_contexts of one thread each (as many as there are logical processors):
// `connectionExecutor` hands each accepted connection to the next loop in turn, so that a
// connection's reads, writes and quick answers stay on one thread instead of passing between the
// workers of one shared loop. Nothing that blocks may run on a loop.
//
// `shutdownWithoutWaiting` tells the workers and the loops to stop and joins them, and abandons
// the tasks of the blocking pool and of the v1 threads instead of waiting for them. The io_contexts
// themselves stay until the runtime is destroyed: work abandoned at a stop may still hand its
// answer to a connection's executor, which then only drops it.

#include <atomic>
#include <cstddef>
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
  // Starts `workers` workers and `connectionLoops` loops (0: one per logical processor).
  [[nodiscard]] static Result<std::unique_ptr<ServiceRuntime>> create(unsigned workers = 0,
                                                                      unsigned connectionLoops = 0);

  class ConstructionKey {
    friend class ServiceRuntime;
    ConstructionKey() = default;
  };
  explicit ServiceRuntime(ConstructionKey);
  ~ServiceRuntime();
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  [[nodiscard]] boost::asio::io_context& io() { return io_; }
  // The loop for the next connection, round robin: an io_context that exactly one thread runs.
  // Safe to call from any thread.
  [[nodiscard]] boost::asio::io_context::executor_type connectionExecutor();
  [[nodiscard]] BlockingPool& blocking() { return blocking_; }
  [[nodiscard]] BlockingPool& v1Work() { return v1Work_; }
  [[nodiscard]] BlockingPool& v1Stops() { return v1Stops_; }

  void shutdownWithoutWaiting();

 private:
  // One connection loop: its io_context, kept running while idle until the runtime stops.
  struct Loop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        boost::asio::make_work_guard(io)};
  };

  // The loops outlive the workers' io_context: an accept still pending there when the runtime
  // ends holds a socket made for a loop, destroyed with the io_context's pending work.
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> nextLoop_{0};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  BlockingPool v1Work_;
  BlockingPool v1Stops_;
  std::vector<std::thread> workers_;  // the workers', then the loops' threads
};

}  // namespace tavrune::service
