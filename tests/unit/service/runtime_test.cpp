#include "service/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "platform/system.h"

namespace tavrune::service {
namespace {

// The thread that runs a task posted to `executor`.
std::thread::id threadOf(const boost::asio::io_context::executor_type& executor) {
  std::promise<std::thread::id> ran;
  boost::asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

TEST(ServiceRuntime, ConnectionsGoToLoopsOfTheirOwnInTurn) {
  // Both workers at once, so that each is seen; the latch outlives the runtime's threads.
  std::latch both(2);
  std::mutex mutex;
  auto created = ServiceRuntime::create(platform::realSystem().threads, 2, 3);
  ASSERT_TRUE(created) << created.error().text;
  ServiceRuntime& runtime = *created.value();

  std::set<std::thread::id> workers;
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(runtime.io(), [&] {
      {
        const std::lock_guard lock(mutex);
        workers.insert(std::this_thread::get_id());
      }
      both.arrive_and_wait();
    });
  }
  both.wait();
  ASSERT_EQ(workers.size(), 2U);

  std::vector<std::thread::id> loops;
  for (int i = 0; i < 6; ++i)
    loops.push_back(threadOf(runtime.connectionExecutor()));
  const std::set<std::thread::id> distinct(loops.begin(), loops.end());
  EXPECT_EQ(distinct.size(), 3U) << "three loops, three threads";
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(loops[i], loops[i + 3]) << "connection " << i + 3 << " is not the next loop's";
  for (const auto& id : distinct) {
    EXPECT_EQ(workers.count(id), 0U) << "a loop runs on a worker";
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// The server's accept runs on the workers' io_context and makes each connection's socket for a
// loop. An accept still pending when the runtime ends is destroyed with that io_context, socket
// and all, so the loops must still be there then (AddressSanitizer shows it otherwise).
TEST(ServiceRuntime, AnAcceptPendingAtTheEndIsDestroyedWhileItsLoopIsThere) {
  auto created = ServiceRuntime::create(platform::realSystem().threads, 1, 1);
  ASSERT_TRUE(created) << created.error().text;
  using tcp = boost::asio::ip::tcp;
  auto acceptor = std::make_shared<tcp::acceptor>(
      created.value()->io(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::acceptor& listening = *acceptor;
  // The pending accept is all that keeps the acceptor, as the server's accept keeps the server.
  std::atomic<bool> ran{false};
  listening.async_accept(created.value()->connectionExecutor(),
                         [kept = std::move(acceptor), &ran](const boost::system::error_code&,
                                                            tcp::socket) { ran = true; });
  created.value().reset();
  EXPECT_FALSE(ran) << "nobody connected and nothing closed the acceptor";
}

}  // namespace
}  // namespace tavrune::service
