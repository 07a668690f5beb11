#include "service/hub/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server_workers.h"
#include "service/hub/client_connection.h"

namespace tavrune::hub {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A runtime with a server on an ephemeral loopback port whose handler is set per test.
class ServerFixture : public ::testing::Test {
 protected:
  void startServer(RequestHandler handler, std::size_t maxBody = 1024,
                   std::size_t maxConnections = HttpServerOptions{}.maxConnections) {
    HttpServerOptions options;
    options.maxBodyBytes = maxBody;
    options.maxConnections = maxConnections;
    startServer(std::move(handler), options);
  }

  // Connections are served as the service serves them: on a loop of one thread, the acceptor on
  // workers of their own.
  void startServer(RequestHandler handler, HttpServerOptions options) {
    options.connectionExecutor = [this] { return workers_.loop(); };
    auto server = HttpServer::bind(workers_.acceptor(), options, std::move(handler));
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(server.value());
    server_->start();
  }

  void TearDown() override {
    if (server_) {
      server_->shutdown();
      server_->waitDrained();
    }
    server_.reset();
    workers_.stop();
  }

  tcp::socket connect() {
    tcp::socket socket(clientIo_);
    socket.connect({asio::ip::address_v4::loopback(), server_->port()});
    return socket;
  }

  // Reads until the peer closes; returns everything received.
  static std::string readToClose(tcp::socket& socket) {
    std::string raw;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(raw), ec);
    return raw;
  }

  // Reads until the peer closes (a reset counts as closing) and returns what was received; nothing
  // when the connection is still open after a generous deadline.
  std::optional<std::string> readToCloseWithin(tcp::socket& socket) {
    std::string raw;
    bool closed = false;
    asio::async_read(socket, asio::dynamic_buffer(raw),
                     [&closed](boost::system::error_code, std::size_t) { closed = true; });
    clientIo_.restart();
    clientIo_.run_for(10s);
    if (closed) return raw;
    boost::system::error_code ignored;
    socket.cancel(ignored);
    clientIo_.restart();
    clientIo_.run();
    return std::nullopt;
  }

  static std::string echoBody(const HttpRequest& request) {
    return request.method + " " + request.target + " " + request.body;
  }

  asio::io_context clientIo_;
  test::ServerWorkers workers_;
  std::unique_ptr<HttpServer> server_;
};

HttpResponse textResponse(std::string body) {
  HttpResponse response;
  response.headers.push_back({"Content-Type", "text/plain"});
  response.body = std::move(body);
  return response;
}

TEST_F(ServerFixture, ServesSeveralRequestsOnOneConnection) {
  startServer(
      [](HttpRequest request, Respond respond) { respond(textResponse(echoBody(request))); });
  auto socket = connect();
  asio::write(socket,
              asio::buffer(std::string(
                  "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
                  "POST /start?q HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc")));
  const std::string raw = readToClose(socket);
  EXPECT_NE(raw.find("Content-Length: 10\r\n\r\nGET /ping "), std::string::npos) << raw;
  EXPECT_NE(raw.find("POST /start?q abc"), std::string::npos) << raw;
}

TEST_F(ServerFixture, RequestsOnOneConnectionCarryTheSameConnectionRecord) {
  std::mutex mutex;
  std::vector<std::shared_ptr<ClientConnection>> seen;
  startServer([&](HttpRequest request, Respond respond) {
    {
      const std::scoped_lock lock(mutex);
      seen.push_back(request.connection);
    }
    respond(textResponse("ok"));
  });
  const std::string twoRequests =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\n";
  auto first = connect();
  asio::write(first, asio::buffer(twoRequests));
  readToClose(first);
  auto second = connect();
  asio::write(second, asio::buffer(std::string("GET /c HTTP/1.1\r\nConnection: close\r\n\r\n")));
  readToClose(second);

  const std::scoped_lock lock(mutex);
  ASSERT_EQ(seen.size(), 3U);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[2], seen[0]);
  // The endpoints as the server's side sees them: its own port, then the client's.
  ASSERT_NE(seen[2], nullptr);
  EXPECT_EQ(seen[0]->endpoints().local.port, server_->port());
  EXPECT_EQ(seen[0]->endpoints().remote.port, first.local_endpoint().port());
  EXPECT_EQ(seen[2]->endpoints().remote.port, second.local_endpoint().port());
}

TEST_F(ServerFixture, AnswersFromAnotherThreadLater) {
  startServer([](HttpRequest request, Respond respond) {
    std::thread([request = std::move(request), respond = std::move(respond)] {
      std::this_thread::sleep_for(20ms);
      respond(textResponse("late " + request.target));
    }).detach();
  });
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n")));
  EXPECT_NE(readToClose(socket).find("late /x"), std::string::npos);
}

TEST_F(ServerFixture, AHandlerThatNeverAnswersGets500InsteadOfAHang) {
  startServer([](HttpRequest, Respond) {});
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n")));
  EXPECT_EQ(readToClose(socket).rfind("HTTP/1.1 500", 0), 0U);
}

// An answer far larger than the socket buffers cannot be written at once: the rest must follow
// asynchronously, whole and in order, before the next answer on the same connection.
TEST_F(ServerFixture, AnAnswerLargerThanTheSocketBuffersArrivesWholeBeforeTheNextOne) {
  const std::string big = [] {
    std::string text(32U << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char>('a' + i % 26);
    return text;
  }();
  startServer([&big](HttpRequest request, Respond respond) {
    respond(textResponse(request.target == "/big" ? big : "after"));
  });
  tcp::socket socket(clientIo_);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  socket.connect({asio::ip::address_v4::loopback(), server_->port()});
  asio::write(socket,
              asio::buffer(std::string(
                  "GET /big HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\nConnection: close\r\n\r\n")));
  const std::string raw = readToClose(socket);

  const std::string firstHead = "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  const auto bodyAt = raw.find(firstHead);
  ASSERT_NE(bodyAt, std::string::npos) << raw.substr(0, 200);
  const auto bodyStart = bodyAt + firstHead.size();
  ASSERT_GE(raw.size(), bodyStart + big.size());
  EXPECT_TRUE(raw.compare(bodyStart, big.size(), big) == 0);
  const std::string rest = raw.substr(bodyStart + big.size());
  EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0U) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\nafter")) << rest;
}

// A request whose head and body arrive in pieces, with a pause after each: the head is taken only
// once complete, "100 Continue" is sent for the body, and the body is read whole across pieces.
TEST_F(ServerFixture, ARequestArrivingInPiecesIsReadWhole) {
  startServer(
      [](HttpRequest request, Respond respond) { respond(textResponse(echoBody(request))); });
  auto socket = connect();
  const std::vector<std::string> pieces = {"PO",
                                           "ST /start HTTP/1.1\r\nContent-Le",
                                           "ngth: 6\r\nExpect: 100-continue\r",
                                           "\n\r\n",
                                           "abc",
                                           "def",
                                           "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n"};
  for (const std::string& piece : pieces) {
    asio::write(socket, asio::buffer(piece));
    std::this_thread::sleep_for(5ms);
  }
  const std::string raw = readToClose(socket);
  EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", 0), 0U) << raw;
  EXPECT_NE(raw.find("\r\n\r\nPOST /start abcdef"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nGET /next ")) << raw;
}

// Many requests sent at once (a pipelining client) are answered each, in order; a long run of
// them must not nest the answers' calls into one another.
TEST_F(ServerFixture, ALongRunOfPipelinedRequestsIsAnsweredInOrder) {
  startServer([](HttpRequest request, Respond respond) { respond(textResponse(request.target)); });
  constexpr int kRequests = 20000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\n";
    requests += i + 1 == kRequests ? "Connection: close\r\n\r\n" : "\r\n";
  }
  auto socket = connect();
  std::thread writer([&] { asio::write(socket, asio::buffer(requests)); });
  const std::string raw = readToClose(socket);
  writer.join();
  std::size_t at = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string body = "\r\n\r\n/" + std::to_string(i);
    at = raw.find(body, at);
    ASSERT_NE(at, std::string::npos) << "no answer for request " << i;
    at += body.size();
  }
  EXPECT_EQ(at, raw.size());
}

struct LimitCase {
  const char* name;
  std::string request;
  std::string statusLine;
};

class BodyLimit : public ServerFixture, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(BodyLimit, ReadsUpToTheLimitAndRefusesBeyond) {
  std::atomic<int> handled{0};
  startServer(
      [&](HttpRequest request, Respond respond) {
        ++handled;
        respond(textResponse(std::to_string(request.body.size())));
      },
      16);
  auto socket = connect();
  asio::write(socket, asio::buffer(GetParam().request));
  const std::string raw = readToClose(socket);
  EXPECT_EQ(raw.rfind(GetParam().statusLine, 0), 0U) << raw;
  EXPECT_EQ(handled.load(), GetParam().statusLine == "HTTP/1.1 200" ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyLimit,
    ::testing::Values(
        LimitCase{"ExactlyTheLimit",
                  "POST /start HTTP/1.1\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
                  "0123456789abcdef",
                  "HTTP/1.1 200"},
        LimitCase{"OneByteOverByLength",
                  "POST /start HTTP/1.1\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
                  "0123456789abcdefg",
                  "HTTP/1.1 413"},
        LimitCase{"ExactlyTheLimitInChunksNamedInCapitals",
                  "POST /start HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
                  "10\r\n0123456789abcdef\r\n0\r\n\r\n",
                  "HTTP/1.1 200"},
        LimitCase{"OverByChunks",
                  "POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  "10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
                  "HTTP/1.1 413"}),
    [](const auto& p) { return std::string(p.param.name); });

// A body sent after a Transfer-Encoding that is not exactly "chunked" would be read as a request
// of its own; the server answers the head 400 and closes, and no request reaches the handler.
TEST_F(ServerFixture, ATransferEncodingOtherThanChunkedIsRefusedAndItsBodyNeverServed) {
  std::atomic<int> handled{0};
  startServer([&handled](HttpRequest, Respond respond) {
    ++handled;
    respond(textResponse("served"));
  });
  for (const char* coding : {"xchunked", "chunked, identity"}) {
    auto socket = connect();
    asio::write(socket,
                asio::buffer("POST /stop HTTP/1.1\r\nTransfer-Encoding: " + std::string(coding) +
                             "\r\n\r\nGET /logs HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const std::string raw = readToClose(socket);
    EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0U) << coding << ": " << raw;
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << coding << ": " << raw;
    EXPECT_EQ(raw.find("served"), std::string::npos) << coding << ": " << raw;
    EXPECT_EQ(handled.load(), 0) << coding;
  }
}

TEST_F(ServerFixture, ABadChunkIsHandedOnAsABodyReadError) {
  std::promise<std::optional<std::string>> seen;
  startServer([&](HttpRequest request, Respond respond) {
    seen.set_value(request.bodyReadError);
    respond(textResponse("x"));
  });
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string(
                          "POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")));
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto error = future.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(readToClose(socket).rfind("HTTP/1.1 200", 0), 0U);  // and the connection closes
}

TEST_F(ServerFixture, DrainClosesIdleAndHalfSentButFinishesRequestsInFlight) {
  std::promise<Respond> inFlight;
  startServer([&](HttpRequest, Respond respond) { inFlight.set_value(std::move(respond)); });
  auto idle = connect();
  auto halfSent = connect();
  auto busy = connect();
  asio::write(halfSent, asio::buffer(std::string("GET /ping HTTP/1.1\r\nHo")));
  asio::write(busy, asio::buffer(std::string("GET /slow HTTP/1.1\r\n\r\n")));
  auto respondLater = inFlight.get_future();
  ASSERT_EQ(respondLater.wait_for(10s), std::future_status::ready);

  server_->shutdown();
  EXPECT_EQ(readToClose(idle), "");
  EXPECT_EQ(readToClose(halfSent), "");
  // The listening socket closes once draining: new connections are refused.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    boost::system::error_code ec;
    tcp::socket late(clientIo_);
    late.connect({asio::ip::address_v4::loopback(), server_->port()}, ec);
    refused = ec == asio::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "the server still accepted connections while draining";

  auto drained = std::async(std::launch::async, [this] { return server_->waitDrained(); });
  EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout);  // the busy request holds it
  respondLater.get()(textResponse("done"));
  const std::string raw = readToClose(busy);
  EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw;
  EXPECT_NE(raw.find("done"), std::string::npos) << raw;
  ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(drained.get(), 0U);  // nothing abandoned
}

// No client keeps the drain going: a body that stalls, an answer never read and a handler that
// never answers are each cut off, while an honest answer that comes during the drain arrives.
TEST_F(ServerFixture, TheDrainIsBoundedByStallsAndByItsDeadline) {
  const std::string big(32U << 20, 'b');
  std::mutex mutex;
  std::vector<Respond> stuck;  // under mutex: answered only after the drain
  std::promise<void> stuckArrived;
  std::promise<Respond> honest;
  HttpServerOptions options;
  options.drainStallLimit = 300ms;
  options.drainDeadline = 1500ms;
  options.drainTick = 100ms;
  startServer(
      [&](HttpRequest request, Respond respond) {
        if (request.target == "/big") return respond(textResponse(big));
        if (request.target == "/honest") return honest.set_value(std::move(respond));
        const std::lock_guard lock(mutex);
        stuck.push_back(std::move(respond));
        stuckArrived.set_value();
      },
      options);
  auto stalledBody = connect();
  asio::write(stalledBody,
              asio::buffer(std::string("POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nab")));
  tcp::socket neverReads(clientIo_);
  neverReads.open(tcp::v4());
  neverReads.set_option(asio::socket_base::receive_buffer_size(4096));
  neverReads.connect({asio::ip::address_v4::loopback(), server_->port()});
  asio::write(neverReads, asio::buffer(std::string("GET /big HTTP/1.1\r\n\r\n")));
  auto stuckClient = connect();
  asio::write(stuckClient, asio::buffer(std::string("GET /stuck HTTP/1.1\r\n\r\n")));
  auto honestClient = connect();
  asio::write(honestClient, asio::buffer(std::string("GET /honest HTTP/1.1\r\n\r\n")));
  auto honestLater = honest.get_future();
  ASSERT_EQ(honestLater.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(stuckArrived.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<int> ticks{0};
  server_->shutdown();
  auto drained =
      std::async(std::launch::async, [&] { return server_->waitDrained([&] { ++ticks; }); });
  // Answered well within the stall limit: it arrives.
  std::this_thread::sleep_for(100ms);
  honestLater.get()(textResponse("done"));
  EXPECT_NE(readToClose(honestClient).find("done"), std::string::npos);
  // The stalled body and the handler that never answers are closed without an answer.
  EXPECT_EQ(readToCloseWithin(stalledBody), "");
  EXPECT_EQ(readToCloseWithin(stuckClient), "");
  const bool ended = drained.wait_for(10s) == std::future_status::ready;
  if (!ended) {
    const std::lock_guard lock(mutex);
    for (auto& respond : stuck)
      respond(textResponse("late"));
  }
  ASSERT_TRUE(ended) << "the drain did not end";
  // Only the connection whose handler still holds its request is left: abandoned.
  EXPECT_EQ(drained.get(), 1U);
  EXPECT_GT(ticks.load(), 0);
  // The answer that was never read was cut off: far less than all of it came.
  boost::system::error_code ec;
  std::string got;
  asio::read(neverReads, asio::dynamic_buffer(got), ec);
  EXPECT_TRUE(ec);
  EXPECT_LT(got.size(), big.size());
  const std::lock_guard lock(mutex);
  for (auto& respond : stuck)
    respond(textResponse("late"));
}

// A keep-alive request for `target` on `socket`, and the exact bytes of its answer when the
// handler answers with the target.
void expectTargetAnswered(tcp::socket& socket, const std::string& target) {
  asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\n\r\n"));
  const std::string expected = renderResponse(textResponse(target), AfterAnswer::KeepAlive);
  std::string raw(expected.size(), '\0');
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(raw), ec);
  EXPECT_FALSE(ec) << target << ": " << ec.message();
  EXPECT_EQ(raw, expected) << target;
}

void answerWithTarget(HttpRequest request, Respond respond) {
  respond(textResponse(request.target));
}

// Silent connections fill the server, the last one accepted having sent half a head since: the
// next connection gets its answer and the one whose last progress is the oldest (the first one
// accepted, silent since) is closed to make room; the others stay open, the half head too.
TEST_F(ServerFixture, AtTheBoundTheConnectionWhoseLastByteCameLongestAgoMakesRoom) {
  startServer(answerWithTarget, 1024, 8);
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 8; ++i)
    silent.push_back(connect());
  asio::write(silent[7], asio::buffer(std::string("GET /ping HTTP/1.1\r\nHo")));

  auto honest = connect();
  asio::write(honest,
              asio::buffer(std::string("GET /honest HTTP/1.1\r\nConnection: close\r\n\r\n")));
  const std::optional<std::string> answer = readToCloseWithin(honest);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ends_with("\r\n\r\n/honest")) << *answer;
  EXPECT_EQ(readToCloseWithin(silent[0]), std::optional<std::string>(""));
  for (std::size_t i = 1; i < 7; ++i)
    expectTargetAnswered(silent[i], "/still-open-" + std::to_string(i));
  asio::write(silent[7], asio::buffer(std::string("st: x\r\n\r\n")));
  const std::string expected = renderResponse(textResponse("/ping"), AfterAnswer::KeepAlive);
  std::string raw(expected.size(), '\0');
  boost::system::error_code ec;
  asio::read(silent[7], asio::buffer(raw), ec);
  EXPECT_EQ(raw, expected) << ec.message();
}

// Responders a handler keeps instead of answering, so that their connections stay busy until the
// test answers them.
class HeldResponders {
 public:
  void keep(Respond respond) {
    const std::lock_guard lock(mutex_);
    held_.push_back(std::move(respond));
    arrived_.notify_all();
  }

  // Whether `count` requests have arrived within a generous deadline.
  [[nodiscard]] bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 10s, [&] { return held_.size() >= count; });
  }

  // Answers every held request with `body`, then lets go of the responders (which hold their
  // sessions).
  void answerAll(const std::string& body) {
    std::vector<Respond> answers;
    {
      const std::lock_guard lock(mutex_);
      answers.swap(held_);
    }
    for (auto& respond : answers)
      respond(textResponse(body));
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Respond> held_;
};

// A keep-alive answer to a request for `target`, read whole.
void expectHeldAnswer(tcp::socket& socket, const std::string& target) {
  const std::string expected = renderResponse(textResponse(target), AfterAnswer::KeepAlive);
  std::string raw(expected.size(), '\0');
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(raw), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(raw, expected);
}

// A connection is idle again from the moment its answer is written. The first of eight, answered
// after all eight were accepted, is then newer than six of the others: newcomers (each holding
// its request, so busy before the next arrives) close the second connection first and the first
// one only once every other idle connection is gone.
TEST_F(ServerFixture, AConnectionIdleAgainAfterAnAnswerCountsFromThatAnswer) {
  HeldResponders held;
  startServer(
      [&held](HttpRequest request, Respond respond) {
        if (request.target == "/hold") return held.keep(std::move(respond));
        respond(textResponse(request.target));
      },
      1024, 8);
  std::vector<tcp::socket> first;
  for (int i = 0; i < 8; ++i)
    first.push_back(connect());
  expectTargetAnswered(first[7], "/last");  // all eight are accepted once the last is answered
  expectTargetAnswered(first[0], "/first");

  std::vector<tcp::socket> newcomers;
  for (std::size_t i = 0; i < 8; ++i) {
    newcomers.push_back(connect());
    asio::write(newcomers.back(), asio::buffer(std::string("GET /hold HTTP/1.1\r\n\r\n")));
    ASSERT_TRUE(held.waitFor(i + 1)) << "newcomer " << i << " was not served";
    if (i == 0) {
      EXPECT_EQ(readToCloseWithin(first[1]), std::optional<std::string>(""));
    }
  }
  for (auto& socket : first)
    EXPECT_EQ(readToCloseWithin(socket), std::optional<std::string>(""));
  held.answerAll("/hold");
  for (auto& socket : newcomers)
    expectHeldAnswer(socket, "/hold");
}

// Every connection waits for its handler's answer: none is idle, so the new connection is closed,
// and the requests in progress are still answered afterwards.
TEST_F(ServerFixture, WhenEveryConnectionIsBusyTheNewOneIsClosedInstead) {
  HeldResponders held;
  startServer([&held](HttpRequest, Respond respond) { held.keep(std::move(respond)); }, 1024, 8);
  std::vector<tcp::socket> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(connect());
    asio::write(busy.back(), asio::buffer(std::string("GET /slow HTTP/1.1\r\n\r\n")));
  }
  ASSERT_TRUE(held.waitFor(8));

  auto late = connect();
  EXPECT_EQ(readToCloseWithin(late), std::optional<std::string>(""));
  held.answerAll("/slow");
  for (auto& socket : busy)
    expectHeldAnswer(socket, "/slow");
}

// A request head or body that receives no byte for the stall limit is answered 408 and closed
// without reaching the handler; a body that keeps coming, however slowly, is read whole, and a
// connection idle between requests is not timed out.
TEST_F(ServerFixture, AStalledHeadOrBodyIsAnswered408AndOneThatKeepsComingIsRead) {
  std::atomic<int> handled{0};
  HttpServerOptions options;
  options.requestStallLimit = 300ms;
  startServer(
      [&handled](HttpRequest request, Respond respond) {
        ++handled;
        respond(textResponse(request.method == "GET" ? request.target : echoBody(request)));
      },
      options);
  auto idle = connect();
  expectTargetAnswered(idle, "/before");
  const std::vector<std::string> stalled = {
      "GET /ping HTTP/1.1\r\nHo",
      "POST /start HTTP/1.1\r\nContent-Length: 100\r\n\r\n",
      "POST /start HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"pa",
      "POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
  };
  for (const std::string& request : stalled) {
    auto socket = connect();
    asio::write(socket, asio::buffer(request));
    const std::optional<std::string> answer = readToCloseWithin(socket);
    ASSERT_TRUE(answer.has_value()) << "not closed: " << request;
    EXPECT_EQ(answer->rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0U) << *answer;
    EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\nRequest timed out")) << *answer;
  }
  EXPECT_EQ(handled.load(), 1);  // the idle connection's request

  auto slow = connect();
  asio::write(slow, asio::buffer(std::string(
                        "POST /slow HTTP/1.1\r\nContent-Length: 6\r\nConnection: close\r\n\r\n")));
  for (const char byte : std::string("abcdef")) {
    std::this_thread::sleep_for(100ms);
    asio::write(slow, asio::buffer(&byte, 1));
  }
  const std::string raw = readToClose(slow);
  EXPECT_TRUE(raw.ends_with("\r\n\r\nPOST /slow abcdef")) << raw;
  expectTargetAnswered(idle, "/after");
}

// During a drain a request goes on for as long as it makes progress: a body that keeps coming,
// one byte at a time, each well within the drain's stall limit, is read whole and answered.
TEST_F(ServerFixture, ARequestThatKeepsSendingDuringADrainIsAnswered) {
  HttpServerOptions options;
  options.drainStallLimit = 300ms;
  startServer(
      [](HttpRequest request, Respond respond) { respond(textResponse(echoBody(request))); },
      options);
  auto socket = connect();
  // "100 Continue" shows that the head arrived whole before the drain begins.
  asio::write(socket, asio::buffer(std::string("POST /drain HTTP/1.1\r\nContent-Length: 10\r\n"
                                               "Expect: 100-continue\r\n\r\n")));
  const std::string kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string interim(kContinueLine.size(), '\0');
  asio::read(socket, asio::buffer(interim));
  ASSERT_EQ(interim, kContinueLine);

  server_->shutdown();
  boost::system::error_code ec;
  for (const char byte : std::string("0123456789")) {
    std::this_thread::sleep_for(150ms);
    asio::write(socket, asio::buffer(&byte, 1), ec);
  }
  EXPECT_FALSE(ec) << ec.message();
  const std::string raw = readToClose(socket);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0U) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nPOST /drain 0123456789")) << raw;
}

// Connections that stalled after a complete head, in the middle of a body or of a head fill the
// server beside one whose handler is working: each newcomer makes room by closing one of the
// stalled ones, never the one its handler works for; once every connection waits for its
// handler, a newcomer is closed instead.
TEST_F(ServerFixture, AtTheBoundStalledRequestsMakeRoomButOnesAHandlerWorksOnDoNot) {
  HeldResponders held;
  startServer([&held](HttpRequest, Respond respond) { held.keep(std::move(respond)); }, 1024, 4);
  auto working = connect();
  asio::write(working, asio::buffer(std::string("GET /hold HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(held.waitFor(1));
  std::vector<tcp::socket> stalled;
  for (const char* request : {"POST /start HTTP/1.1\r\nContent-Length: 100\r\n\r\n",
                              "POST /start HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"pa",
                              "POST /start HTTP/1.1\r\nContent-Le"}) {
    stalled.push_back(connect());
    asio::write(stalled.back(), asio::buffer(std::string(request)));
  }

  std::vector<tcp::socket> newcomers;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    newcomers.push_back(connect());
    asio::write(newcomers.back(), asio::buffer(std::string("GET /hold HTTP/1.1\r\n\r\n")));
    ASSERT_TRUE(held.waitFor(i + 2)) << "newcomer " << i << " was not served";
  }
  for (auto& socket : stalled)
    EXPECT_EQ(readToCloseWithin(socket), std::optional<std::string>(""));
  auto late = connect();
  EXPECT_EQ(readToCloseWithin(late), std::optional<std::string>(""));

  held.answerAll("/hold");
  expectHeldAnswer(working, "/hold");
  for (auto& socket : newcomers)
    expectHeldAnswer(socket, "/hold");
}

// Bodies being received share one budget: a body that would pass it closes the body-receiving
// connection that made no progress the longest (not an idle connection), and a body that alone
// would pass it is answered 503 and closed.
TEST_F(ServerFixture, BodiesShareOneBudgetTheStalestBodyMakesRoomElse503) {
  HttpServerOptions options;
  options.maxBodyBytes = 96 * 1024;
  options.bodyBudgetBytes = 64 * 1024;
  startServer(
      [](HttpRequest request, Respond respond) {
        respond(textResponse(request.method == "GET" ? request.target
                                                     : std::to_string(request.body.size())));
      },
      options);
  const auto upload = [](std::size_t announced, std::size_t sent) {
    return "POST /start HTTP/1.1\r\nContent-Length: " + std::to_string(announced) +
           "\r\nConnection: close\r\n\r\n" + std::string(sent, 'x');
  };
  auto idle = connect();
  expectTargetAnswered(idle, "/idle");
  auto stalledBody = connect();
  asio::write(stalledBody, asio::buffer(upload(40000, 30000)));
  std::this_thread::sleep_for(200ms);  // lets the server take in what was sent

  auto whole = connect();
  asio::write(whole, asio::buffer(upload(40000, 40000)));
  EXPECT_TRUE(readToClose(whole).ends_with("\r\n\r\n40000"));
  EXPECT_EQ(readToCloseWithin(stalledBody), std::optional<std::string>(""));

  auto tooMuch = connect();
  boost::system::error_code ec;
  asio::write(tooMuch, asio::buffer(upload(90000, 90000)), ec);
  const std::optional<std::string> refused = readToCloseWithin(tooMuch);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0U) << *refused;
  EXPECT_TRUE(refused->ends_with("\r\n\r\nToo many request bodies in progress")) << *refused;
  expectTargetAnswered(idle, "/still-idle");
}

TEST(HttpServerBind, AServerWithoutALoopForItsConnectionsIsRefused) {
  asio::io_context io;
  auto server = HttpServer::bind(io, HttpServerOptions{}, [](HttpRequest, Respond) {});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text, "no loop to serve the connections on");
}

TEST(HttpServerBind, APortInUseIsRefusedWithTheSocketError) {
  asio::io_context io;
  tcp::acceptor holder(io);
  holder.open(tcp::v4());
  holder.bind({asio::ip::address_v4::loopback(), 0});
  holder.listen();
  HttpServerOptions options;
  options.port = holder.local_endpoint().port();
  options.connectionExecutor = [&io] { return io.get_executor(); };
  auto server = HttpServer::bind(io, options, [](HttpRequest, Respond) {});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().code, 98);
  EXPECT_EQ(server.error().text, "Address already in use (os error 98)");
}

// A server that was bound but never started (its start-up failed later) closes its port as it
// shuts down, even while nothing runs the acceptor's io_context.
TEST(HttpServerBind, AServerNeverStartedClosesItsPortAtShutdownWithoutItsThreads) {
  asio::io_context io;  // never run
  HttpServerOptions options;
  options.connectionExecutor = [&io] { return io.get_executor(); };
  auto server = HttpServer::bind(io, options, [](HttpRequest, Respond) {});
  ASSERT_TRUE(server) << server.error().fullText();
  const std::uint16_t port = server.value()->port();
  server.value()->shutdown();
  asio::io_context clientIo;
  tcp::socket client(clientIo);
  boost::system::error_code connected;
  client.connect({asio::ip::address_v4::loopback(), port}, connected);
  EXPECT_EQ(connected, asio::error::connection_refused);
  EXPECT_EQ(server.value()->waitDrained({}), 0U);
}

}  // namespace
}  // namespace tavrune::hub
