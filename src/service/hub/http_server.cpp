#include "service/hub/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/listener_policy.h"
#include "platform/os_error.h"
#include "service/hub/client_connection.h"
#include "service/hub/refusals.h"
#include "service/hub/response_bytes.h"

namespace tavrune::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
// A connection's socket is bound to its executor by type, so that its operations and completions
// go through that executor directly, without the type-erased executor's indirections: a loop's
// io_context, run by one thread, which serialises the connection's work by itself.
using LoopSocket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::size_t kMinReadBytes = 512;

HttpResponse plainText(unsigned status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body = std::move(text);
  response.closeConnection = true;
  return response;
}

bool isBodyLimit(const error_code& ec) {
  return ec == http::error::body_limit;
}

bool isConnectionGone(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
         ec == http::error::partial_message;
}

// A block of a body's bytes.
constexpr std::size_t kBodyBlockBytes = 16 * 1024;
using BodyBlock = std::unique_ptr<char[]>;

// Where a body being received gets its blocks and gives them back: the budget that all bodies
// share. Null for a body read without a connection (readRequest), which has no budget.
class BodyAccount {
 public:
  // A block, or null when the budget has no room for one.
  [[nodiscard]] virtual BodyBlock takeBlock() = 0;
  virtual void giveBack(std::vector<BodyBlock>& blocks) = 0;

 protected:
  ~BodyAccount() = default;
};

// A body's bytes are stored as they arrive, in blocks of 16 KiB each taken from the account before
// it is filled: a body holds the bytes that came and at most one block more, never what an
// announced length promises (a client may announce and never send); a buffer that doubles would
// hold 1 MiB for a body of 513 KiB. The blocks go back to the account, to be used again, as soon
// as the body is taken or dropped, so that what bodies hold stays within the budget however the
// connections' threads share the memory out.
class StoredBody {
 public:
  StoredBody() = default;
  StoredBody(const StoredBody&) = delete;
  StoredBody& operator=(const StoredBody&) = delete;
  ~StoredBody() { giveBack(); }

  void setAccount(BodyAccount* account) { account_ = account; }
  // Drops what the body holds.
  void clear() { giveBack(); }

  // Appends `bytes`, block by block; stops with no_buffer_space when the account refuses a block.
  std::size_t append(std::string_view bytes, error_code& ec) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
      if (room_ == 0) {
        BodyBlock block =
            account_ != nullptr ? account_->takeBlock() : std::make_unique<char[]>(kBodyBlockBytes);
        if (block == nullptr) {
          ec = asio::error::no_buffer_space;
          return taken;
        }
        blocks_.push_back(std::move(block));
        room_ = kBodyBlockBytes;
      }
      const std::size_t n = std::min(room_, bytes.size() - taken);
      std::memcpy(blocks_.back().get() + (kBodyBlockBytes - room_), bytes.data() + taken, n);
      room_ -= n;
      size_ += n;
      taken += n;
    }
    return taken;
  }

  // The whole body, in a string of its own size; the blocks go back.
  [[nodiscard]] std::string take() {
    std::string whole;
    whole.reserve(size_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      whole.append(blocks_[i].get(), std::min(kBodyBlockBytes, size_ - i * kBodyBlockBytes));
    }
    giveBack();
    return whole;
  }

 private:
  void giveBack() {
    if (account_ != nullptr && !blocks_.empty()) account_->giveBack(blocks_);
    blocks_.clear();
    size_ = 0;
    room_ = 0;
  }

  BodyAccount* account_ = nullptr;
  std::vector<BodyBlock> blocks_;
  std::size_t size_ = 0;
  std::size_t room_ = 0;  // unfilled bytes of the last block
};

bool isBudgetRefusal(const error_code& ec) {
  return ec == asio::error::no_buffer_space;
}

// The Beast body type that stores into a `StoredBody`.
struct RequestBody {
  using value_type = StoredBody;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*head*/, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& /*length*/, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && !ec; ++it) {
        const asio::const_buffer piece = *it;
        taken += body_.append({static_cast<const char*>(piece.data()), piece.size()}, ec);
      }
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using RequestParser = http::request_parser<RequestBody>;

void limitParser(RequestParser& parser, std::size_t maxBodyBytes) {
  parser.body_limit(maxBodyBytes);
}

// What a read waits for: a complete head, or the whole request.
enum class Wanted { Head, Message };

bool hasWanted(const RequestParser& parser, Wanted wanted) {
  return wanted == Wanted::Head ? parser.is_header_done() : parser.is_done();
}

struct ParseStep {
  std::size_t used = 0;  // bytes the parser took
  error_code ec;         // need_more: it wants bytes beyond those it was given
};

// Feeds `parser` from the start of `bytes` until it has what is wanted, as Beast's read
// operations do between two reads: a pass that takes nothing wants more bytes.
ParseStep parseUntil(RequestParser& parser, std::string_view bytes, Wanted wanted) {
  ParseStep step;
  while (!hasWanted(parser, wanted)) {
    const std::string_view rest = bytes.substr(step.used);
    const std::size_t used =
        rest.empty() ? 0 : parser.put(asio::buffer(rest.data(), rest.size()), step.ec);
    step.used += used;
    if (step.ec) return step;
    if (used == 0) {
      step.ec = http::error::need_more;
      return step;
    }
  }
  return step;
}

// RFC 9112 section 6.3: a request whose Transfer-Encoding is anything but the single coding
// "chunked" (a coding's name is case-insensitive) has no length the server may trust; reading on
// would take the rest of its body for a next request. Such a head is unreadable.
error_code transferEncodingError(const RequestParser& parser) {
  const auto [first, last] = parser.get().equal_range(http::field::transfer_encoding);
  if (first == last) return {};
  if (std::next(first) != last || !beast::iequals(first->value(), "chunked")) {
    return http::error::bad_transfer_encoding;
  }
  return {};
}

// The server's own answer when a request head could not be read, or nothing when the connection
// just closes (the client went away or stopped in the middle of a head, or the server drains).
std::optional<HttpResponse> headErrorAnswer(const error_code& ec, bool draining) {
  if (isBodyLimit(ec)) return bodyTooLargeAnswer();
  if (isConnectionGone(ec) || draining) return std::nullopt;
  return plainText(400, "Bad request: " + ec.message());
}

HttpRequest toHttpRequest(http::request<RequestBody>& message,
                          std::optional<std::string> bodyReadError) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.body = message.body().take();
  request.bodyReadError = std::move(bodyReadError);
  return request;
}

// An accepted connection as its requests carry it, when both its endpoints are IPv4 and readable.
std::shared_ptr<ClientConnection> clientConnectionOf(const LoopSocket& socket) {
  error_code localError;
  error_code remoteError;
  const tcp::endpoint local = socket.local_endpoint(localError);
  const tcp::endpoint remote = socket.remote_endpoint(remoteError);
  if (localError || remoteError || !local.address().is_v4() || !remote.address().is_v4()) {
    return nullptr;
  }
  return std::make_shared<ClientConnection>(
      platform::TcpConnection{{local.address().to_v4().to_bytes(), local.port()},
                              {remote.address().to_v4().to_bytes(), remote.port()}});
}

}  // namespace

// What the server keeps of each open connection: a way to tell it to drain or to make room, when
// its last byte came, and what its body being received holds of the budget for bodies.
class Connection {
 public:
  static constexpr std::uint64_t kHandlerWorking = 0;

  virtual ~Connection() = default;
  // Asks the connection, from any thread, to drain on its own executor.
  virtual void drainLater() = 0;
  // Asks the connection, from any thread, to close on its own executor to make room for a new
  // one or for another body: at once, unless a handler is working on its request by then; such a
  // connection closes once that request is answered.
  virtual void evictLater() = 0;

  // The tick of the registry's progress clock at which the connection last made progress (its
  // accept, a byte read or written, its answer begun or written), or kHandlerWorking while a
  // handler is working on its request. Written on the connection's executor, read by the
  // registry under its mutex.
  std::atomic<std::uint64_t> progressTick{kHandlerWorking};
  bool evicted = false;       // under the registry's mutex
  std::size_t bodyBytes = 0;  // under the registry's mutex: what its body holds of the budget
};

// The open connections, the budget of their bodies and the drain's state, shared by the server
// and its connections. A connection leaves it as the very last thing it does, after its socket
// and its hold on the server are gone, so that whoever waits for the drain may then end the
// io_contexts.
struct ConnectionRegistry {
  // Whether a new connection may be added while at most `limit` are open (those evicted and not
  // yet gone do not count), and the connection that must close to make room: when `limit` are
  // open, the one whose last progress is the oldest among those no handler is working for,
  // marked evicted here; none such: no room.
  struct Room {
    bool available = true;
    std::shared_ptr<Connection> evicted;
  };

  // False once draining has begun: the caller then drops the connection.
  [[nodiscard]] bool add(Connection* connection, const std::shared_ptr<Connection>& shared);
  void remove(Connection* connection);
  [[nodiscard]] Room makeRoom(std::size_t limit);
  // A block for `taker`'s body within `bodyBudget` for all bodies being received. Beyond it,
  // the other body-receiving connections whose last progress is the oldest are evicted (their
  // blocks count as given back from then on) until the block fits; null when it cannot be made
  // to fit, or when `taker` is being evicted itself. `evicted` receives the connections to tell,
  // to be told (and let go of) after the call, outside the mutex.
  [[nodiscard]] BodyBlock takeBodyBlock(Connection* taker,
                                        std::vector<std::shared_ptr<Connection>>& evicted);
  // Takes back `holder`'s blocks, kept for other bodies while any body is being received (at
  // most a budget's worth), freed once none is.
  void giveBackBodyBlocks(Connection* holder, std::vector<BodyBlock>& blocks);
  // Whether `connection` was marked evicted (to make room for a connection or a body).
  [[nodiscard]] bool isEvicted(const Connection* connection) {
    const std::lock_guard lock(mutex);
    return connection->evicted;
  }
  // A tick later than every one handed out before.
  [[nodiscard]] std::uint64_t nextProgressTick() {
    return progressClock.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  std::mutex mutex;
  std::condition_variable drained;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> sessions;  // under mutex
  bool draining = false;                                                // under mutex
  Clock::time_point drainStarted;                                       // under mutex
  bool acceptorClosed = false;                                          // under mutex
  bool started = false;                                                 // under mutex
  std::size_t evictedOpen = 0;         // under mutex: sessions evicted and not yet removed
  std::size_t bodyBudget = 0;          // set before the first connection
  std::size_t bodyBytes = 0;           // under mutex: what all bodies being received hold
  std::vector<BodyBlock> spareBlocks;  // under mutex
  std::atomic<std::uint64_t> progressClock{Connection::kHandlerWorking};

 private:
  // Of the sessions that `eligible` accepts and that are not evicted yet, the one whose last
  // progress is the oldest, marked evicted; null when there is none. Under mutex.
  template <typename Eligible>
  std::shared_ptr<Connection> evictStalest(Eligible eligible);
};

// What the server and its connections share. A connection holds this and not the server: the
// server's acceptor and timer belong to the acceptor's io_context, which may end before a
// connection the drain abandoned ends with its loop.
struct ConnectionShared {
  HttpServerOptions options;
  RequestHandler handler;
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& ioContext, HttpServerOptions opts, RequestHandler handlerFn)
      : io(ioContext),
        shared(std::make_shared<const ConnectionShared>(
            ConnectionShared{std::move(opts), std::move(handlerFn)})),
        acceptor(asio::make_strand(ioContext)),
        retryTimer(acceptor.get_executor()) {
    registry->bodyBudget = options.bodyBudgetBytes;
  }

  void doAccept();
  void onAccept(const error_code& ec, LoopSocket socket);
  void beginShutdown();

  asio::io_context& io;
  const std::shared_ptr<const ConnectionShared> shared;
  const HttpServerOptions& options = shared->options;
  const std::shared_ptr<ConnectionRegistry>& registry = shared->registry;
  tcp::acceptor acceptor;         // on its strand
  asio::steady_timer retryTimer;  // on the acceptor's strand
  std::uint16_t boundPort = 0;
};

// One connection: read a head, read its body, hand the request on, write the answer, again.
class Session final : public Connection,
                      public BodyAccount,
                      public std::enable_shared_from_this<Session> {
 public:
  using Socket = LoopSocket;

  Session(Socket socket, std::shared_ptr<const ConnectionShared> server)
      : registration_{server->registry, this},
        socket_(std::move(socket)),
        stallTimer_(socket_.get_executor()),
        connection_(clientConnectionOf(socket_)),
        server_(std::move(server)) {
    noteProgress();
  }

  void run() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      // Answers are first written without waiting (writeNow); a full send buffer reports
      // would_block then instead of blocking the thread.
      error_code ignored;
      self->socket_.non_blocking(true, ignored);
      self->doRead();
    });
  }

  void drainLater() override {
    asio::post(executor(), [self = this->shared_from_this()] { self->drain(); });
  }

  void evictLater() override {
    asio::post(executor(), [self = this->shared_from_this()] { self->evict(); });
  }

  [[nodiscard]] Socket::executor_type executor() { return socket_.get_executor(); }

  // The body's blocks go back before the members go.
  ~Session() override {
    if (parser_) parser_->get().body().clear();
  }

  // Called by the body being received, on the connection's executor.
  BodyBlock takeBlock() override {
    std::vector<std::shared_ptr<Connection>> others;
    BodyBlock block = server_->registry->takeBodyBlock(this, others);
    for (const auto& connection : others)
      connection->evictLater();
    // Refused because this connection is being evicted itself: it closes without an answer, as
    // every evicted connection does, once its eviction reaches it.
    if (block == nullptr && server_->registry->isEvicted(this)) evictedWhileReading_ = true;
    return block;
  }

  void giveBack(std::vector<BodyBlock>& blocks) override {
    server_->registry->giveBackBodyBlocks(this, blocks);
  }

 private:
  using std::enable_shared_from_this<Session>::shared_from_this;

  // Runs on the connection's executor.
  void drain() {
    draining_ = true;
    if (!busy_) return close();
    // The request goes on, but only while it makes progress, counted from the drain's start.
    lastProgress_ = Clock::now();
    watchForStall(/*afresh=*/true);
  }

  // The stall limit that holds now: the drain's from the shutdown on, else the request's while a
  // head or a body is being received; none while idle, answering, or while a handler works.
  [[nodiscard]] std::optional<Clock::duration> stallLimit() const {
    if (draining_) return server_->options.drainStallLimit;
    if (receiving_) return server_->options.requestStallLimit;
    return std::nullopt;
  }

  // Watches for the moment the connection has made no progress for the limit that holds: then
  // it is closed (draining) or answered 408 (receiving a request). One wait is pending at most; it
  // follows progress by waiting again for the rest, and ends where no limit holds. `afresh`
  // replaces a pending wait, for a limit that has just become shorter.
  void watchForStall(bool afresh = false) {
    if (closed_ || (watching_ && !afresh)) return;
    const std::optional<Clock::duration> limit = stallLimit();
    if (!limit) return;
    watching_ = true;
    const std::uint64_t watch = ++watch_;
    const Clock::duration quiet = Clock::now() - lastProgress_;
    stallTimer_.expires_after(quiet >= *limit ? Clock::duration::zero() : *limit - quiet);
    stallTimer_.async_wait([self = shared_from_this(), watch](const error_code& ec) {
      if (ec || watch != self->watch_) return;
      self->watching_ = false;
      self->onStallWatch();
    });
  }

  void onStallWatch() {
    const std::optional<Clock::duration> limit = stallLimit();
    if (closed_ || !limit) return;
    if (Clock::now() - lastProgress_ < *limit) return watchForStall();
    if (draining_) return close();
    // A head or a body that stalled: the read still pending is dropped when it ends.
    readAbandoned_ = true;
    answerAndClose(requestTimeoutAnswer());
  }

  // A byte read or written, an answer begun or written: what keeps a connection from being
  // closed for a stall, and what orders the connections to evict.
  void noteProgress() {
    lastProgress_ = Clock::now();
    progressTick.store(server_->registry->nextProgressTick(), std::memory_order_relaxed);
  }

  // Runs on the connection's executor.
  void evict() {
    evicted_ = true;
    if (!handlerWorking_) close();
  }

  void doRead() {
    if (draining_ || evicted_) return close();
    busy_ = false;
    parser_.emplace();
    limitParser(*parser_, server_->options.maxBodyBytes);
    parser_->eager(false);
    parser_->get().body().setAccount(this);
    // Bytes of a next request already read (a pipelining client) are parsed from a posted call,
    // so that a long run of them does not nest one answer's call chain in the previous one's.
    if (buffer_.size() != 0) {
      asio::post(socket_.get_executor(),
                 [self = shared_from_this()] { self->parseOrRead(Wanted::Head); });
      return;
    }
    readSome(Wanted::Head);
  }

  // Feeds the parser what the buffer holds until it has what is wanted, and reads more when it
  // needs more (the steps of Beast's read operations, without their composed-operation layers).
  void parseOrRead(Wanted wanted) {
    if (closed_) return;
    const auto held = buffer_.data();
    const ParseStep step =
        parseUntil(*parser_, {static_cast<const char*>(held.data()), held.size()}, wanted);
    buffer_.consume(step.used);
    if (step.ec == http::error::need_more) return readSome(wanted);
    readDone(wanted, step.ec);
  }

  void readSome(Wanted wanted) {
    // A request is being received from its first byte on: from then on it must make progress.
    if (wanted == Wanted::Message || parser_->got_some()) {
      receiving_ = true;
      watchForStall();
    }
    const std::size_t room = buffer_.capacity() - buffer_.size();
    const std::size_t size = std::min<std::size_t>(kReadChunkBytes, std::max(kMinReadBytes, room));
    socket_.async_read_some(buffer_.prepare(size),
                            [self = shared_from_this(), wanted](error_code ec, std::size_t bytes) {
                              self->onReadSome(wanted, ec, bytes);
                            });
  }

  void onReadSome(Wanted wanted, error_code ec, std::size_t bytes) {
    if (closed_ || readAbandoned_) return;
    buffer_.commit(bytes);
    if (bytes != 0) noteProgress();
    if (ec == asio::error::eof) {
      // The client closed its sending side: that ends a request whose length is its end, and is
      // end_of_stream before anything arrived, partial_message in the middle of a request.
      if (!parser_->got_some()) return readDone(wanted, http::error::end_of_stream);
      ec = {};
      parser_->put_eof(ec);
      return readDone(wanted, ec);
    }
    if (ec) return readDone(wanted, ec);
    parseOrRead(wanted);
  }

  void readDone(Wanted wanted, const error_code& ec) {
    if (wanted == Wanted::Head) return onReadHeader(ec);
    onReadBody(ec);
  }

  void onReadHeader(error_code ec) {
    if (!ec) ec = transferEncodingError(*parser_);
    if (ec) {
      std::optional<HttpResponse> answer = headErrorAnswer(ec, draining_);
      if (!answer) return close();
      return answerAndClose(*std::move(answer));
    }
    busy_ = true;  // a complete head arrived: a drain lets this request run to its answer
    // A request without a body is complete with its head: handled at once.
    if (parser_->is_done()) return dispatchRequest(std::nullopt);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        beast::bind_front_handler(&Session::onContinueSent, shared_from_this()));
      return;
    }
    doReadBody();
  }

  void onContinueSent(const error_code& ec, std::size_t) {
    if (ec) return close();
    noteProgress();
    doReadBody();
  }

  void doReadBody() {
    parser_->eager(true);
    parseOrRead(Wanted::Message);
  }

  void onReadBody(const error_code& ec) {
    std::optional<std::string> bodyReadError;
    if (ec) {
      if (isBodyLimit(ec)) return answerAndClose(bodyTooLargeAnswer());
      if (isBudgetRefusal(ec)) {
        if (evictedWhileReading_) return close();
        return answerAndClose(bodiesOverBudgetAnswer());
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::broken_pipe) {
        return close();
      }
      // The head was complete; the body could not be read. The routes decide what to answer,
      // and the connection closes afterwards because it is out of step.
      bodyReadError = ec.message();
      closeAfterAnswer_ = true;
    }
    dispatchRequest(std::move(bodyReadError));
  }

  void dispatchRequest(std::optional<std::string> bodyReadError) {
    auto& message = parser_->get();
    keepAlive_ = message.keep_alive();
    HttpRequest request = toHttpRequest(message, std::move(bodyReadError));
    request.connection = connection_;
    // The body has left the budget for bodies being received; the connection waits for its
    // handler now, and is neither watched for a stall nor evicted until it is answered.
    receiving_ = false;
    handlerWorking_ = true;
    progressTick.store(kHandlerWorking, std::memory_order_relaxed);
    server_->handler(std::move(request), makeResponder());
  }

  // The answer may come from any thread; it is written on the session's loop, at once when the
  // handler answers on the loop itself (ping, logs, rejections), else posted to it. A handler
  // that drops its responder without answering gets a 500 sent in its place, so that no request
  // waits forever.
  Respond makeResponder() {
    struct Responder {
      std::shared_ptr<Session> session;
      bool answered = false;
      void answer(HttpResponse response) {
        if (answered) return;
        answered = true;
        asio::dispatch(session->executor(), [s = session, r = std::move(response)]() mutable {
          s->doWrite(std::move(r));
        });
      }
      ~Responder() {
        if (!answered) answer(plainText(500, "The request was not answered"));
      }
    };
    auto responder = std::make_shared<Responder>();
    responder->session = shared_from_this();
    return [responder](HttpResponse response) { responder->answer(std::move(response)); };
  }

  void answerAndClose(HttpResponse response) {
    busy_ = true;
    receiving_ = false;
    keepAlive_ = false;
    response.closeConnection = true;
    doWrite(std::move(response));
  }

  void doWrite(HttpResponse answer) {
    handlerWorking_ = false;
    noteProgress();
    writeKeepAlive_ =
        keepAlive_ && !answer.closeConnection && !closeAfterAnswer_ && !draining_ && !evicted_;
    head_.clear();
    appendResponseHead(head_, answer,
                       writeKeepAlive_ ? AfterAnswer::KeepAlive : AfterAnswer::Close);
    body_ = std::move(answer.body);
    written_ = 0;
    continueWrite(writeNow());
  }

  // After a direct write: done, failed, or waits until the socket takes more. Each piece the
  // socket takes counts as progress.
  void continueWrite(const error_code& ec) {
    if (ec != asio::error::would_block && ec != asio::error::try_again) return onWrite(ec);
    socket_.async_write_some(unwritten(),
                             [self = shared_from_this()](error_code writeError, std::size_t bytes) {
                               self->onWriteSome(writeError, bytes);
                             });
  }

  void onWriteSome(const error_code& ec, std::size_t bytes) {
    written_ += bytes;
    if (bytes != 0) noteProgress();
    if (ec) return onWrite(ec);
    continueWrite(writeNow());
  }

  // What is left to write of the head and the body.
  [[nodiscard]] std::array<asio::const_buffer, 2> unwritten() const {
    const std::size_t ofHead = std::min(written_, head_.size());
    const std::size_t ofBody = written_ - ofHead;
    return {asio::buffer(head_.data() + ofHead, head_.size() - ofHead),
            asio::buffer(body_.data() + ofBody, body_.size() - ofBody)};
  }

  // Writes as much of the answer as the socket takes without waiting. Small answers go out whole
  // here, so that the next read starts on this thread instead of after a posted completion.
  error_code writeNow() {
    error_code ec;
    while (!ec && written_ < head_.size() + body_.size()) {
      const std::size_t bytes = socket_.write_some(unwritten(), ec);
      written_ += bytes;
      if (bytes != 0) noteProgress();
    }
    return ec;
  }

  void onWrite(const error_code& ec) {
    std::string().swap(body_);
    if (ec || !writeKeepAlive_) return close();
    noteProgress();
    doRead();
  }

  void close() {
    closed_ = true;
    receiving_ = false;
    if (parser_) parser_->get().body().clear();
    stallTimer_.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // Leaves the registry when destroyed. Declared first, so destroyed last: after the socket,
  // the buffers and the hold on the server.
  struct Registration {
    Registration(std::shared_ptr<ConnectionRegistry> shared, Connection* self)
        : registry(std::move(shared)), connection(self) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { registry->remove(connection); }
    std::shared_ptr<ConnectionRegistry> registry;
    Connection* connection;
  };
  Registration registration_;
  Socket socket_;
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Socket::executor_type> stallTimer_;
  Clock::time_point lastProgress_;  // the last byte read or written, or the drain's start
  std::uint64_t watch_ = 0;         // the stall watch pending, if `watching_`
  const std::shared_ptr<ClientConnection> connection_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string head_;  // the answer's status line and headers, kept for the next answer
  std::string body_;  // the answer's body
  std::size_t written_ = 0;
  std::shared_ptr<const ConnectionShared> server_;
  bool busy_ = false;            // from a complete head (or the server's own answer) to the answer
  bool receiving_ = false;       // from a head's first byte to the whole request
  bool handlerWorking_ = false;  // from the whole request to the handler's answer
  bool watching_ = false;        // a stall watch is pending
  bool readAbandoned_ = false;   // answered before the request was read: the read pending is not
  bool keepAlive_ = false;
  bool writeKeepAlive_ = false;  // the answer being written leaves the connection open
  bool closeAfterAnswer_ = false;
  bool draining_ = false;
  bool closed_ = false;
  bool evicted_ = false;
  // A block for the body was refused because the registry had marked this connection evicted.
  bool evictedWhileReading_ = false;
};

bool ConnectionRegistry::add(Connection* connection, const std::shared_ptr<Connection>& shared) {
  const std::lock_guard lock(mutex);
  if (draining) return false;
  sessions.emplace(connection, shared);
  return true;
}

void ConnectionRegistry::remove(Connection* connection) {
  const std::lock_guard lock(mutex);
  if (connection->evicted) --evictedOpen;
  bodyBytes -= connection->bodyBytes;
  sessions.erase(connection);
  if (sessions.empty()) drained.notify_all();
}

template <typename Eligible>
std::shared_ptr<Connection> ConnectionRegistry::evictStalest(Eligible eligible) {
  Connection* stalest = nullptr;
  std::uint64_t stalestTick = 0;
  for (const auto& [connection, weak] : sessions) {
    const std::uint64_t tick = connection->progressTick.load(std::memory_order_relaxed);
    if (connection->evicted || tick == Connection::kHandlerWorking || !eligible(*connection)) {
      continue;
    }
    if (stalest == nullptr || tick < stalestTick) {
      stalest = connection;
      stalestTick = tick;
    }
  }
  if (stalest == nullptr) return nullptr;
  stalest->evicted = true;
  ++evictedOpen;
  bodyBytes -= stalest->bodyBytes;
  stalest->bodyBytes = 0;
  return sessions.at(stalest).lock();
}

ConnectionRegistry::Room ConnectionRegistry::makeRoom(std::size_t limit) {
  const std::lock_guard lock(mutex);
  if (sessions.size() - evictedOpen < limit) return {};
  const std::size_t evictedBefore = evictedOpen;
  std::shared_ptr<Connection> evicted = evictStalest([](const Connection&) { return true; });
  // None evicted: no room. One being destroyed leaves the registry in a moment without being told.
  return {evictedOpen != evictedBefore, std::move(evicted)};
}

BodyBlock ConnectionRegistry::takeBodyBlock(Connection* taker,
                                            std::vector<std::shared_ptr<Connection>>& evicted) {
  const std::lock_guard lock(mutex);
  if (taker->evicted) return nullptr;
  while (bodyBytes + kBodyBlockBytes > bodyBudget) {
    const std::size_t evictedBefore = evictedOpen;
    std::shared_ptr<Connection> stalest = evictStalest(
        [taker](const Connection& other) { return &other != taker && other.bodyBytes != 0; });
    if (evictedOpen == evictedBefore) return nullptr;
    if (stalest != nullptr) evicted.push_back(std::move(stalest));
  }
  bodyBytes += kBodyBlockBytes;
  taker->bodyBytes += kBodyBlockBytes;
  if (spareBlocks.empty()) return std::make_unique<char[]>(kBodyBlockBytes);
  BodyBlock block = std::move(spareBlocks.back());
  spareBlocks.pop_back();
  return block;
}

void ConnectionRegistry::giveBackBodyBlocks(Connection* holder, std::vector<BodyBlock>& blocks) {
  std::vector<BodyBlock> freed;  // freed outside the mutex
  {
    const std::lock_guard lock(mutex);
    // An evicted holder's blocks were counted as given back when it was evicted.
    const std::size_t charged = std::min(holder->bodyBytes, blocks.size() * kBodyBlockBytes);
    holder->bodyBytes -= charged;
    bodyBytes -= charged;
    for (BodyBlock& block : blocks) {
      const bool keep = bodyBytes != 0 && (spareBlocks.size() + 1) * kBodyBlockBytes <= bodyBudget;
      (keep ? spareBlocks : freed).push_back(std::move(block));
    }
    if (bodyBytes == 0) {
      std::move(spareBlocks.begin(), spareBlocks.end(), std::back_inserter(freed));
      spareBlocks.clear();
    }
  }
  blocks.clear();
}

void HttpServer::Impl::doAccept() {
  acceptor.async_accept(options.connectionExecutor(),
                        beast::bind_front_handler(&Impl::onAccept, shared_from_this()));
}

void HttpServer::Impl::onAccept(const error_code& ec, LoopSocket socket) {
  {
    const std::lock_guard lock(registry->mutex);
    if (registry->draining) return;
  }
  if (ec) {
    if (!acceptor.is_open()) return;
    // Keep listening; pause first so that a persistent failure does not spin.
    retryTimer.expires_after(kAcceptRetryPause);
    retryTimer.async_wait([self = shared_from_this()](const error_code& timerError) {
      if (!timerError) self->doAccept();
    });
    return;
  }
  platform::keepFromChildProcesses(static_cast<std::uintptr_t>(socket.native_handle()));
  ConnectionRegistry::Room room = registry->makeRoom(options.maxConnections);
  if (!room.available) {
    // Every open connection has a request in progress: this one is turned away.
    error_code ignored;
    socket.close(ignored);
    doAccept();
    return;
  }
  if (room.evicted) room.evicted->evictLater();
  auto session = std::make_shared<Session>(std::move(socket), shared);
  if (!registry->add(session.get(), session)) return;
  session->run();
  doAccept();
}

void HttpServer::Impl::beginShutdown() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    const std::lock_guard lock(registry->mutex);
    if (registry->draining) return;
    registry->draining = true;
    registry->drainStarted = Clock::now();
    if (!registry->started) {
      // Never started: nothing runs on the acceptor, and `start` does nothing once draining, so
      // the port is closed here and now, not whenever the acceptor's threads next run.
      error_code ignored;
      acceptor.close(ignored);
      registry->acceptorClosed = true;
      registry->drained.notify_all();
      return;
    }
    for (auto& [raw, weak] : registry->sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->retryTimer.cancel();
    self->acceptor.close(ignored);
    const std::lock_guard lock(self->registry->mutex);
    self->registry->acceptorClosed = true;
    self->registry->drained.notify_all();
  });
  for (auto& session : open) {
    session->drainLater();
  }
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  shutdown();
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(asio::io_context& io,
                                                     const HttpServerOptions& options,
                                                     RequestHandler handler) {
  if (!options.connectionExecutor) {
    return plainError("no loop to serve the connections on");
  }
  auto impl = std::make_shared<Impl>(io, options, std::move(handler));
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  // Explicit steps: the endpoint-taking acceptor constructor would set SO_REUSEADDR.
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec && options.reuseLingeringPort) {
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    platform::keepFromChildProcesses(static_cast<std::uintptr_t>(impl->acceptor.native_handle()));
  }
  if (!ec) impl->acceptor.non_blocking(true, ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(options.backlog, ec);
  if (ec) return platform::osError(ec.value());
  impl->boundPort = impl->acceptor.local_endpoint(ec).port();
  return std::make_unique<HttpServer>(std::move(impl));
}

std::uint16_t HttpServer::port() const {
  return impl_->boundPort;
}

void HttpServer::start() {
  {
    ConnectionRegistry& registry = *impl_->registry;
    const std::lock_guard lock(registry.mutex);
    if (registry.started || registry.draining) return;
    registry.started = true;
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] { impl->doAccept(); });
}

void HttpServer::shutdown() {
  impl_->beginShutdown();
}

RequestReading readRequest(std::string_view bytes, std::size_t maxBodyBytes) {
  // The parser is set up and fed as a connection sets it up and feeds it.
  RequestParser parser;
  limitParser(parser, maxBodyBytes);
  parser.eager(false);
  ParseStep head = parseUntil(parser, bytes, Wanted::Head);
  if (head.ec == http::error::need_more) return IncompleteRequest{};
  if (!head.ec) head.ec = transferEncodingError(parser);
  if (head.ec) {
    std::optional<HttpResponse> answer = headErrorAnswer(head.ec, /*draining=*/false);
    if (!answer) return IncompleteRequest{};
    return *std::move(answer);
  }
  // The body: whatever the bytes hold, then the end of the stream.
  std::string_view rest = bytes.substr(head.used);
  parser.eager(true);
  const ParseStep body = parseUntil(parser, rest, Wanted::Message);
  rest.remove_prefix(body.used);
  error_code ec = body.ec;
  if (ec == http::error::need_more) {
    ec = {};
    parser.put_eof(ec);
  }
  std::optional<std::string> bodyReadError;
  if (ec) {
    if (isBodyLimit(ec)) return bodyTooLargeAnswer();
    bodyReadError = ec.message();
  }
  ReadRequest read;
  read.keepAlive = parser.get().keep_alive() && !bodyReadError;
  read.request = toHttpRequest(parser.get(), std::move(bodyReadError));
  read.consumed = bytes.size() - rest.size();
  return read;
}

std::string renderResponse(const HttpResponse& answer, AfterAnswer after) {
  std::string bytes;
  appendResponseBytes(bytes, answer, after);
  return bytes;
}

std::size_t HttpServer::waitDrained(const std::function<void()>& whileDraining) {
  ConnectionRegistry& registry = *impl_->registry;
  const HttpServerOptions& options = impl_->options;
  std::unique_lock lock(registry.mutex);
  registry.drained.wait(lock, [&] { return registry.draining; });
  const Clock::time_point deadline = registry.drainStarted + options.drainDeadline;
  Clock::time_point nextTick = registry.drainStarted + options.drainTick;
  for (;;) {
    if (registry.acceptorClosed && registry.sessions.empty()) return 0;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return registry.sessions.size();
    if (now >= nextTick) {
      nextTick = now + options.drainTick;
      if (whileDraining) {
        lock.unlock();
        whileDraining();
        lock.lock();
        continue;
      }
    }
    registry.drained.wait_until(lock, std::min(deadline, nextTick));
  }
}

}  // namespace tavrune::hub
