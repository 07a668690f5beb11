#include "service/owner/core_services.h"

#include "logging/logging.h"
#include "service/owner/admitted_digest.h"

namespace tavrune::owner {

const CoreServices& processCoreServices() {
  // Never destroyed: mirror threads may still write through it when the process exits.
  static const CoreServices* const services = new CoreServices{
      .processes = platform::systemProcesses(),
      .clock = platform::systemClock(),
      .threads = platform::systemThreads(),
      .log = [](std::string_view line) { logging::processLogging().sink.write(line); },
      .digests = processDigests(),
      .admittedDigest = admittedDigest(),
  };
  return *services;
}

}  // namespace tavrune::owner
