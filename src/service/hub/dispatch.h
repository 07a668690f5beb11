#pragma once
// Turning one request into one answer, without sockets: the function the HTTP server calls for
// every request it has parsed.
//
// `dispatchRequest` routes through the table (route_table.h): it either calls the accepting
// route's handler with `respond` or answers the combined rejection (rejection.h) at once.
// `serveControlRequest` first applies the browser and cross-site refusal (request_guard.h) and
// routes only what passes.
//
// The handler made by `makeControlRequestHandler` serves a request whose body is at least
// `kLargeBodyBytes` long through `elsewhere` (the runtime's workers): routing decodes the body,
// and a body that large takes long enough to hold up the other connections of a connection loop.
// Smaller requests are served on the calling thread.
//
// Thread safety: safe to call from any number of threads at once as long as the table lives.
// `respond` is called exactly once: at once, or later by the handler from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "service/hub/http_message.h"
#include "service/hub/route_table.h"

namespace tavrune::hub {

void dispatchRequest(const RouteTable& table, HttpRequest request, Respond respond);

// The guard for a server on `port`, then `dispatchRequest`.
void serveControlRequest(const RouteTable& table, std::uint16_t port, HttpRequest request,
                         Respond respond);

inline constexpr std::size_t kLargeBodyBytes = std::size_t{64} * 1024;

// Runs a piece of work on another thread.
using RunElsewhere = std::function<void(std::function<void()>)>;

// A `RequestHandler` for the HTTP server: `serveControlRequest` over `table`, which it keeps
// alive; large bodies through `elsewhere` (empty: on the calling thread as well).
[[nodiscard]] RequestHandler makeControlRequestHandler(std::shared_ptr<const RouteTable> table,
                                                       std::uint16_t port,
                                                       RunElsewhere elsewhere = {});

}  // namespace tavrune::hub
