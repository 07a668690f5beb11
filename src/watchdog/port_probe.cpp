#include "watchdog/port_probe.h"

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrune::watchdog {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Deadline = std::chrono::steady_clock::time_point;

// A resolution that may outlive the test: its completion fills this record and wakes the waiting
// coroutine by cancelling `wake`.
struct Resolution {
  explicit Resolution(const asio::any_io_executor& executor) : resolver(executor), wake(executor) {}
  tcp::resolver resolver;
  asio::steady_timer wake;
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
};

asio::awaitable<std::optional<std::vector<tcp::endpoint>>> resolve(const std::string& host,
                                                                   std::uint16_t port,
                                                                   Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<Resolution>(executor);
  state->wake.expires_at(deadline);
  state->resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::flags(),
      [state](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
        state->done = true;
        if (!ec) {
          for (const auto& entry : results)
            state->endpoints.push_back(entry.endpoint());
        }
        state->wake.cancel();
      });
  boost::system::error_code ignored;
  co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!state->done) {
    state->resolver.cancel();
    co_return std::nullopt;
  }
  co_return std::move(state->endpoints);
}

}  // namespace

asio::awaitable<bool> TcpPortProbe::portAnswers(std::string host, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  const Deadline deadline = std::chrono::steady_clock::now() + limit_;
  const auto executor = co_await asio::this_coro::executor;

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literalError;
  const auto literal = asio::ip::make_address(host, literalError);
  if (!literalError) {
    endpoints.emplace_back(literal, port);
  } else {
    auto resolved = co_await resolve(host, port, deadline);
    if (!resolved) co_return false;
    endpoints = std::move(*resolved);
  }

  for (const auto& endpoint : endpoints) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    tcp::socket socket(executor);
    asio::steady_timer limit(executor, deadline);
    const auto first =
        co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                  limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return false;  // the limit came first
    const auto [error] = std::get<0>(first);
    if (!error) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return true;
    }
  }
  co_return false;
}

}  // namespace tavrune::watchdog
