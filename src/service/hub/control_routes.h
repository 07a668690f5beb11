#pragma once
// The control API's route table: seven routes in this fixed order.
//
//   1 GET  /ping         no body read
//   2 POST /start        JSON body, StartParams
//   3 POST /stop         no body read (a body, if any, and its Content-Type are ignored)
//   4 GET  /logs         no body read
//   5 GET  /pipe-probe   no body read
//   6 POST /owner-start  JSON body, OwnerStartParams, and the request's connection
//   7 POST /owner-stop   JSON body, OwnerStopParams, and the request's connection
//
// A handler left empty leaves its route unwired: the route still rejects a request with another
// method as "method not allowed", and every other request as "not found", as if its path never
// matched.
//
// Thread safety: the table is immutable; the handlers are called on the server's threads, any
// number at a time, and must be safe for that.

#include "platform/result.h"
#include "service/hub/params.h"
#include "service/hub/route_handlers.h"
#include "service/hub/route_table.h"

namespace tavrune::hub {

struct ControlHandlers {
  PlainHandler ping;
  ParamsHandler<StartParams> start;
  PlainHandler stop;
  PlainHandler logs;
  PlainHandler pipeProbe;
  ConnectionParamsHandler<OwnerStartParams> ownerStart;
  ConnectionParamsHandler<OwnerStopParams> ownerStop;
};

[[nodiscard]] Result<RouteTable> controlRouteTable(ControlHandlers handlers);

}  // namespace tavrune::hub
