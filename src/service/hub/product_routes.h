#pragma once
// The route table the service serves, wired to the process-wide state: /ping with the admitted
// digest and the helper boot epoch, /start and /stop with the core slot, /logs with the log sink,
// /pipe-probe with the process's pipe probe run through `blocking` (left unwired without it).
// The routes whose handlers do not exist yet (owner-start, owner-stop) are left unwired
// (control_routes.h).
//
// Thread safety: as control_routes.h; `sink` and `v1` must outlive the table.

#include "logging/log_sink.h"
#include "platform/result.h"
#include "service/hub/blocking_work.h"
#include "service/hub/route_table.h"
#include "service/hub/v1_routes.h"

namespace tavrune::hub {

[[nodiscard]] Result<RouteTable> buildRouteTable(const logging::LogSink& sink, V1Routes& v1,
                                                 PostBlocking blocking = {});

}  // namespace tavrune::hub
