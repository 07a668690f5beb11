#include "platform/system.h"

#include "platform/process_info.h"
#include "platform/real_services.h"

namespace tavrune::platform {

const System& realSystem() {
  static const System system{
      .clock = systemClock(),
      .files = localFileSystem(),
      .sharedFiles = systemSharedFiles(),
      .environment = processEnvironment(),
      .processes = systemProcesses(),
      .threads = systemThreads(),
      .pipes = systemPipes(),
      .connectionPeers = systemConnectionPeers(),
      .consoleSession = systemConsoleSession(),
      .userRegistry = systemUserRegistry(),
      .internetOptions = systemInternetOptions(),
      .processId = currentProcessId(),
  };
  return system;
}

}  // namespace tavrune::platform
