#pragma once
// The threads an HTTP server runs on in the service, for tests: the acceptor's io_context on two
// workers of its own and one connection loop run by one thread.
//
// The loop outlives the acceptor's io_context, as in the runtime: an accept completed there but
// not yet handed on when the test ends holds a socket of the loop, destroyed with the acceptor's
// pending work.

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tavrune::hub::test {

class ServerWorkers {
 public:
  ServerWorkers() {
    workers_.emplace_back([this] { loop_.run(); });
    for (int i = 0; i < 2; ++i)
      workers_.emplace_back([this] { acceptor_.run(); });
  }
  ServerWorkers(const ServerWorkers&) = delete;
  ServerWorkers& operator=(const ServerWorkers&) = delete;
  ~ServerWorkers() { stop(); }

  [[nodiscard]] boost::asio::io_context& acceptor() { return acceptor_; }
  [[nodiscard]] boost::asio::io_context::executor_type loop() { return loop_.get_executor(); }

  // Stops both io_contexts, whatever they still have to do, and joins their threads.
  void stop() {
    acceptorWork_.reset();
    acceptor_.stop();
    loopWork_.reset();
    loop_.stop();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

 private:
  boost::asio::io_context loop_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> loopWork_ =
      boost::asio::make_work_guard(loop_);
  boost::asio::io_context acceptor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> acceptorWork_ =
      boost::asio::make_work_guard(acceptor_);
  std::vector<std::thread> workers_;
};

}  // namespace tavrune::hub::test
