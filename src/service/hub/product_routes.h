#pragma once
// The route table the service serves, wired to the process-wide state: /ping with the admitted
// digest and the helper boot epoch, /logs with the log sink. The routes whose handlers do not
// exist yet (start, stop, pipe-probe, owner-start, owner-stop) are left unwired
// (control_routes.h).
//
// Thread safety: as control_routes.h; `sink` must outlive the table.

#include "logging/log_sink.h"
#include "platform/result.h"
#include "service/hub/route_table.h"

namespace tavrune::hub {

[[nodiscard]] Result<RouteTable> buildRouteTable(const logging::LogSink& sink);

}  // namespace tavrune::hub
