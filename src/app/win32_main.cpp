// tavrune-helper.exe: the Windows service. The entry only hands the process to the service
// control dispatcher; everything else happens in the service's main on the thread it creates.
#include "platform/process_info.h"
#include "platform/win32/win32_service_control.h"
#include "service/assembly.h"

int wmain() {
  tavrune::platform::win32::Win32ServiceControl scm;
  tavrune::service::ServiceHost host(
      tavrune::service::productHostDeps(scm, tavrune::service::processParts()));
  // Blocking-pool threads may still be running: end the process without waiting for them.
  tavrune::platform::exitProcessNow(host.runEntry());
}
