#include "service/hub/control_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server_workers.h"

namespace tavrune::hub {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A port nothing listens on a moment ago.
std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

std::string exchange(std::uint16_t port, std::string_view request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(request));
  std::string raw;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(raw), ec);
  return raw;
}

// The control server over the threads the runtime would give it, and a record of every step the
// server takes, in order.
class ControlServerTest : public ::testing::Test {
 protected:
  void step(std::string what) {
    const std::lock_guard lock(mutex_);
    steps_.push_back(std::move(what));
  }

  std::vector<std::string> steps() {
    const std::lock_guard lock(mutex_);
    return steps_;
  }

  ControlServerDeps deps() {
    return ControlServerDeps{
        .port = port_,
        .handleRequest = handler_,
        .serviceLog = [this](std::string_view line) { step("service log: " + std::string(line)); },
    };
  }

  ServerLifetime lifetime() {
    return ServerLifetime{
        .reportRunning = [this]() -> Status {
          step(accepts(port_) ? "running while bound" : "running while not bound");
          return running_;
        },
        .onShutdown =
            [this](std::function<void()> stop) {
              step("waits for the shutdown");
              {
                const std::lock_guard lock(mutex_);
                stop_ = std::move(stop);
              }
              stopReady_.set_value();
            },
        .reportStopping = [this] { step("stopping"); }};
  }

  std::future<Status> serve(const ControlServerDeps& d) {
    return std::async(std::launch::async,
                      [this, d] { return runControlServer(d, threads_, lifetime()); });
  }

  // Waits until the server serves and has handed over its stop.
  bool serving() { return stopReadyFuture_.wait_for(10s) == std::future_status::ready; }

  void shutDown() {
    std::function<void()> stop;
    {
      const std::lock_guard lock(mutex_);
      stop = stop_;
    }
    ASSERT_TRUE(stop);
    stop();
  }

  // The steps without the reports made while the drain lasted.
  std::vector<std::string> stepsBeforeTheDrain() {
    auto all = steps();
    std::erase(all, "stopping");
    return all;
  }

  const std::uint16_t port_ = freePort();
  RequestHandler handler_ = [](HttpRequest request, Respond respond) {
    HttpResponse response;
    response.body = "served " + request.target;
    respond(std::move(response));
  };
  Status running_;

  test::ServerWorkers workers_;
  const ServerThreads threads_{workers_.acceptor(), [this] { return workers_.loop(); }};

  std::mutex mutex_;
  std::vector<std::string> steps_;
  std::function<void()> stop_;
  std::promise<void> stopReady_;
  std::future<void> stopReadyFuture_ = stopReady_.get_future();
};

// The bind, then RUNNING only once the port accepts; requests are served until the shutdown, after
// which the server drains and returns.
TEST_F(ControlServerTest, StartsInOrderServesUntilTheShutdownAndReturns) {
  auto served = serve(deps());
  ASSERT_TRUE(serving());
  EXPECT_NE(exchange(port_, "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n").find("served /ping"),
            std::string::npos);
  shutDown();
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_EQ(stepsBeforeTheDrain(),
            (std::vector<std::string>{"running while bound", "waits for the shutdown"}));
  EXPECT_FALSE(accepts(port_)) << "the port is still open after the server returned";
}

TEST_F(ControlServerTest, ABindFailureIsReturnedWithoutReportingRunning) {
  asio::io_context io;
  tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), 0});
  ControlServerDeps d = deps();
  d.port = holder.local_endpoint().port();
  const Status served = serve(d).get();
  ASSERT_FALSE(served);
  const std::string prefix =
      "bind 127.0.0.1:" + std::to_string(d.port) + " failed: error creating server listener: ";
  const std::string text = served.error().fullText();
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_NE(text.find("(os error "), std::string::npos) << text;
  EXPECT_TRUE(steps().empty());
}

// A RUNNING report the service manager refused ends the server before it serves anything.
TEST_F(ControlServerTest, ARefusedRunningReportIsReturnedAndNothingIsServed) {
  running_ = plainError("the status was not taken");
  const Status served = serve(deps()).get();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text, "the status was not taken");
  EXPECT_EQ(steps(), (std::vector<std::string>{"running while bound"}));
  EXPECT_FALSE(accepts(port_));
}

// A request still running when the drain's deadline comes is abandoned: the stop goes on, is
// reported while it lasts, and the service log says how many were left.
TEST_F(ControlServerTest, ARequestStillRunningAtTheDrainDeadlineIsAbandonedAndLogged) {
  std::promise<Respond> held;
  handler_ = [&held](HttpRequest, Respond respond) { held.set_value(std::move(respond)); };
  ControlServerDeps d = deps();
  d.drainStallLimit = 5000ms;
  d.drainDeadline = 3000ms;  // the drain reports about once a second until then
  auto served = serve(d);
  ASSERT_TRUE(serving());
  asio::io_context io;
  tcp::socket client(io);
  client.connect({asio::ip::address_v4::loopback(), port_});
  asio::write(client, asio::buffer(std::string_view("GET /slow HTTP/1.1\r\n\r\n")));
  auto respond = held.get_future();
  ASSERT_EQ(respond.wait_for(10s), std::future_status::ready);
  shutDown();
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  const auto all = steps();
  EXPECT_NE(std::find(all.begin(), all.end(), "stopping"), all.end());
  EXPECT_EQ(all.back(),
            "service log: [helper] stop: abandoned 1 request still running 3 s after the stop "
            "began");
  respond.get()(HttpResponse{});  // late: the connection is gone, and nothing breaks
}

}  // namespace
}  // namespace tavrune::hub
