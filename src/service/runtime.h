#pragma once
// The service runtime: a multi-threaded asynchronous runtime and the pools for blocking work.
//
// Its workers share one Asio io_context: they run the control server's acceptor, the watchdog
// and short work that must not run on a connection loop (decoding a large body). Its connection
// loops are io_contexts of one thread each: `connectionExecutor` hands each accepted connection
// to the next loop in turn, so that a connection's reads, writes and quick answers stay on one
// thread. Nothing that blocks may run on a worker or a loop: blocking work goes to `blocking`,
// /start to `v1Work` and /stop to `v1Stops` (so that however many /start requests fill their
// threads, a /stop never waits for one of them).
//
// Every thread the process starts:
//
//   thread              started by                      how many          may block on
//   ------------------  ------------------------------  ----------------  ------------------------
//   (main)              the process entry (app/)        1                 the dispatcher (Linux: a
//                                                                         poll of the stop
//                                                                         signals); the
//                                                                         PRESHUTDOWN cleanup runs
//                                                                         on it
//   (service main)      ServiceControl::runDispatcher   1                 the whole lifecycle,
//                       (posix_service_control.cpp;                       until the drain ends
//                       the service manager on                            (service_host.h)
//                       Windows)
//   runtime-worker      ServiceRuntime::create          1 per logical     the watchdog's short file
//                                                       processor         and registry steps; it
//                                                                         waits asynchronously
//   runtime-conn        ServiceRuntime::create          1 per logical     nothing
//                                                       processor
//   blocking            BlockingPool `blocking`         up to 512, each   owner decisions, the
//                                                       ends after 10 s   pipe probes, up to their
//                                                       idle              budgets
//   v1-route            BlockingPool `v1Work`           up to 256, each   /start: a digest's
//                                                       ends after 10 s   budget, an ended core
//                                                       idle              without a bound
//   v1-stop             BlockingPool `v1Stops`          up to 32, each    /stop: the core slot
//                                                       ends after 10 s   lock, an ended core
//                                                       idle
//   ipc-out-mirror      OutboundMirror                  1                 helper.log appends
//                       (logging/outbound_mirror.h)
//   scm-log             ServiceLogWriter::write         1 per line, ends  one helper.log append
//                       (logging/service_log.h)         after it          (its caller waits 500 ms
//                                                                         at most)
//   w4b-hash            DigestService (owner/digest.h)  1 per file being  reading the file
//                                                       hashed (4 at most)
//   core-stderr-mirror  the core's launch               1 per core        the core's standard
//                       (owner/core_launch.h)           started           error, until it ends
//   pipe-probe          runPipeProbe                    1 at a time (the  the probe's pipe steps,
//                       (pipe_probe/pipe_probe.h)       probe's guard)    each bounded
//   pipe-probe-echo     the probe's worker              1 per probe       the server end of the
//                       (pipe_probe/probe_worker.h)                       probe's pipe
//
// Every named thread but the runtime's own starts through `platform::ThreadLauncher` (the real
// one in platform/threads.cpp: detached, named, never joined).
//
// `shutdownWithoutWaiting` tells the workers and the loops to stop and joins them, and abandons
// the tasks of the blocking pool and of the v1 threads instead of waiting for them. The io_contexts
// themselves stay until the runtime is destroyed: work abandoned at a stop may still hand its
// answer to a connection's executor, which then only drops it.
//
// Thread safety: `io`, `connectionExecutor` and the pools may be used from any thread;
// `shutdownWithoutWaiting` from one thread at a time (the destructor calls it again); called on a
// worker, it joins every thread but that one.
//
//   auto runtime = ServiceRuntime::create(system.threads);
//   if (!runtime) return runtime.error();
//   (void)runtime.value()->blocking().post([] { /* blocking work */ });

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/result.h"
#include "platform/threads.h"
#include "service/blocking_pool.h"

namespace tavrune::service {

class ServiceRuntime {
 public:
  // Starts `workers` workers and `connectionLoops` loops (0: one per logical processor); the
  // pools start their threads on `threads`, which must outlive the runtime.
  [[nodiscard]] static Result<std::unique_ptr<ServiceRuntime>> create(
      platform::ThreadLauncher& threads, unsigned workers = 0, unsigned connectionLoops = 0);

  class ConstructionKey {
    friend class ServiceRuntime;
    ConstructionKey() = default;
  };
  ServiceRuntime(ConstructionKey, platform::ThreadLauncher& threads);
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
