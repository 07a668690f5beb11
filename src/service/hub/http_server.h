#pragma once
// The HTTP/1.1 server of the control API (Boost.Beast, confined to http_server.cpp).
//
// `HttpServer` listens on the loopback address and serves each accepted connection many requests
// one after the other, on the executor `connectionExecutor` gives for it (a runtime's connection
// loop, whose single thread keeps the connection's work in order by itself); the acceptor runs on
// a strand of `io`. A request head is read first, then its body whole, up to `maxBodyBytes`; the
// request then goes to the handler, whose answer is written back. A failed accept is retried after
// a short pause, so that running out of descriptors does not spin and does not end serving.
//
// What a client cannot make it do (each answer closes the connection):
//  - send a body of untrusted length: a head with a Transfer-Encoding other than exactly one
//    "chunked" coding (the name in any letter case; another coding, a list of codings, a second
//    Transfer-Encoding line) is answered 400 "Bad request: bad Transfer-Encoding" before any of its
//    body is read (RFC 9112 6.3); a body over `maxBodyBytes` is answered 413.
//  - hold a connection without progress: from the first byte of a request head until the whole
//    request has been read, a connection that receives no byte for `requestStallLimit` is answered
//    408 "Request timed out". A connection idle between requests, one being answered and one whose
//    handler is working have no such limit.
//  - take all memory: a body is stored as it arrives, in blocks of at most 16 KiB taken from a
//    budget of `bodyBudgetBytes` that all bodies being received share (a body holds the bytes that
//    came and at most one block more; an announced length reserves nothing). A body that would
//    pass the budget evicts the other body-receiving connections whose last byte came longest ago
//    until it fits; when none is left it is answered 503 "Too many request bodies in progress". A
//    body leaves the budget when its request goes to the handler.
//  - take every descriptor: at most `maxConnections` are open at once. A connection accepted while
//    that many are open makes room: the open connection whose last progress (its accept, a byte
//    read or written, its answer begun or written) is the oldest is closed without an answer,
//    whatever it was doing, except one whose request a handler is working on, which is never
//    evicted; when every open connection waits for its handler, the new connection is closed
//    instead. A connection evicted while its handler works still gets that request's answer.
//  - keep the service from stopping: see `shutdown` and `waitDrained`.
//
// Thread safety: `start`, `shutdown` and `port` may be called from any thread; `waitDrained`
// from one thread at a time; the handler is called on the connection's loop and its `Respond`
// may be called from any thread, once. `readRequest` and `renderResponse` are pure functions.
//
// Misuse: `bind` refuses options without `connectionExecutor`; `start` after `shutdown` does
// nothing; the io_contexts must run until `waitDrained` has returned (a connection it abandoned
// ends with its loop).
//
// Example (the control server):
//
//   options.connectionExecutor = threads.connectionLoop;
//   TAVRUNE_ASSIGN_OR_RETURN(auto server, HttpServer::bind(threads.acceptor, options, handler));
//   server->start();
//   lifetime.onShutdown([&] { server->shutdown(); });
//   const std::size_t abandoned = server->waitDrained(lifetime.reportStopping);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "platform/result.h"
#include "service/hub/http_message.h"
#include "service/hub/refusals.h"
#include "service/hub/response_bytes.h"

namespace tavrune::hub {

// A request head and body read whole: what the server hands to its handler.
struct ReadRequest {
  HttpRequest request;
  // The connection would carry a next request after this one's answer (unless the answer closes
  // it): the client asked to keep it open and the body was read without an error.
  bool keepAlive = false;
  std::size_t consumed = 0;  // bytes taken from the input, head and body
};

// The bytes end before a request head is complete: the connection closes without an answer.
struct IncompleteRequest {};

// `readRequest` and `renderResponse` are what a connection does with bytes, without a socket: the
// same parser, limits and answers (without the budget for bodies, which is the connections'), so
// that the whole request path can be driven from raw input (tests, fuzzing).
//
// One request taken from the start of `bytes`, as a connection reads it when a client sends these
// bytes and then closes its sending side: a `ReadRequest`; or the server's own answer after which
// it closes the connection (400 "Bad request: {detail}" for an unreadable head, 413 for a body
// over `maxBodyBytes`); or `IncompleteRequest`. A head followed by an incomplete body is a
// `ReadRequest` with `bodyReadError` set, as the server hands it on.
using RequestReading = std::variant<ReadRequest, HttpResponse, IncompleteRequest>;

[[nodiscard]] RequestReading readRequest(std::string_view bytes,
                                         std::size_t maxBodyBytes = kMaxBodyBytes);

// The bytes the server writes for `answer` (status line, the answer's headers, Content-Length and
// the Connection header that `after` implies, then the body).
[[nodiscard]] std::string renderResponse(const HttpResponse& answer, AfterAnswer after);

struct HttpServerOptions {
  std::uint16_t port = 0;  // 0: any free port (tests)
  std::size_t maxBodyBytes = kMaxBodyBytes;
  int backlog = 128;
  // The most connections open at once, the same on every platform; beyond it, the accept path
  // closes the one whose last progress is the oldest among those no handler is working for.
  std::size_t maxConnections = 512;
  // What all bodies being received may hold at once.
  std::size_t bodyBudgetBytes = std::size_t{32} * 1024 * 1024;
  // A request head or body that receives no byte for this long is answered 408.
  std::chrono::milliseconds requestStallLimit{10000};
  bool reuseLingeringPort = false;
  // Where each accepted connection is served: an executor of an io_context that exactly one
  // thread runs. Required: `bind` refuses a server without it.
  std::function<boost::asio::io_context::executor_type()> connectionExecutor;
  std::chrono::milliseconds drainStallLimit{5000};
  std::chrono::milliseconds drainDeadline{10000};
  std::chrono::milliseconds drainTick{1000};
};

class HttpServer {
 public:
  // Binds 127.0.0.1:{port}: opens a TCP socket, binds and listens with `backlog`, each step
  // checked. No socket option is set unless `reuseLingeringPort` asks for SO_REUSEADDR (only where
  // that option cannot let two sockets listen on one port; platform/listener_policy.h), so a port
  // another program holds is always refused. The error is the socket layer's, rendered as
  // "{message} (os error N)".
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> bind(boost::asio::io_context& io,
                                                                const HttpServerOptions& options,
                                                                RequestHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound.
  [[nodiscard]] std::uint16_t port() const;

  // Accepts connections until `shutdown`.
  void start();
  // Stops accepting, closes every connection that has not yet received a complete request head
  // (an idle one, or one that sent half a head), lets requests whose head arrived run to their
  // answer and then closes their connections. From then on a connection that makes no progress
  // (no byte read or written) for `drainStallLimit` is closed without an answer (a client that
  // stalls in a body, that never reads its answer, or whose handler is still working), while one
  // that keeps sending or reading goes on.
  void shutdown();
  // Blocks until the shutdown and then until the last connection has closed, or until
  // `drainDeadline` after the shutdown; returns the number of connections still open then (their
  // handlers still working). Calls `whileDraining` about every `drainTick` meanwhile, outside its
  // lock.
  std::size_t waitDrained(const std::function<void()>& whileDraining = {});

  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrune::hub
