#pragma once
// Puts the service together on the real platform: the lifecycle host with its logging, runtime,
// control server, route table and cleanup. The two process entries (Windows and Linux) differ
// only in the ServiceControl they hand in and in how they end the process.

#include "platform/service_control.h"
#include "service/windows/service_host.h"

namespace tavrune::service {

[[nodiscard]] ServiceHostDeps productHostDeps(platform::ServiceControl& scm);

}  // namespace tavrune::service
