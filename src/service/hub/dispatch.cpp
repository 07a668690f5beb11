/*
 * Takes a request through the guard and then the route table, passing the respond callback along
 * so that one branch alone uses it. A refusal or rejection is answered on the spot, while an
 * accepted request leaves the answer to its route's action.
 */
#include "service/hub/dispatch.h"

#include <utility>
#include <variant>

#include "service/hub/request_guard.h"

namespace tavrune::hub {

void dispatchRequest(const RouteTable& table, HttpRequest request, Respond respond) {
  RouteOutcome outcome = matchRequest(table, request);
  if (auto* action = std::get_if<RouteAction>(&outcome)) {
    (*action)(std::move(respond));
    return;
  }
  respond(rejectionAnswer(std::get<Rejection>(outcome)));
}

void serveControlRequest(const RouteTable& table, std::uint16_t port, HttpRequest request,
                         Respond respond) {
  if (auto refusal = refuseBrowserRequest(request, port)) {
    respond(*std::move(refusal));
    return;
  }
  dispatchRequest(table, std::move(request), std::move(respond));
}

RequestHandler makeControlRequestHandler(std::shared_ptr<const RouteTable> table,
                                         std::uint16_t port, RunElsewhere elsewhere) {
  return [table = std::move(table), port, elsewhere = std::move(elsewhere)](HttpRequest request,
                                                                            Respond respond) {
    // A body of 65535 bytes stays on this thread and one of 65536 goes elsewhere, unless that
    // function is empty.
    if (!elsewhere || request.body.size() < kLargeBodyBytes) {
      serveControlRequest(*table, port, std::move(request), std::move(respond));
      return;
    }
    // The task holds its own reference to the table, so the table outlives a wait in the other
    // thread's queue.
    elsewhere([table, port, request = std::move(request), respond = std::move(respond)]() mutable {
      serveControlRequest(*table, port, std::move(request), std::move(respond));
    });
  };
}

}  // namespace tavrune::hub
