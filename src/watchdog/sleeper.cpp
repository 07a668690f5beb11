/*
 * Turns a deadline on the injected clock into a relative Asio timer on the awaiting coroutine's
 * executor.
 */
#include "watchdog/sleeper.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrune::watchdog {

boost::asio::awaitable<void> TimerSleeper::sleepUntil(platform::MonotonicTime deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(platform::timeLeft(clock_, deadline));
  boost::system::error_code ignored;
  // The error goes into `ignored`, so a cancelled timer wait ends the sleep early instead of
  // throwing.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

}  // namespace tavrune::watchdog
