// tavrune-helper for Linux: the service in the foreground, with SIGTERM and SIGINT as STOP and
// the systemd notify protocol in place of the service manager.
#include "platform/posix/posix_service_control.h"
#include "platform/process_info.h"
#include "service/assembly.h"

int main() {
  tavrune::platform::posix::PosixServiceControl scm;
  tavrune::service::ServiceHost host(
      tavrune::service::productHostDeps(scm, tavrune::service::processParts()));
  const int entryStatus = host.runEntry();
  // Threads of the blocking pool may still run: end without static destruction.
  tavrune::platform::exitProcessNow(entryStatus != 0 ? entryStatus : scm.exitStatus());
}
