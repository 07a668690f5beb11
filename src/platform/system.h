#pragma once
// The platform services the process runs on, as one bundle of references.
//
// `System` names every OS service the service's parts use: the clock, the file systems, the
// environment, processes, threads, pipes, connection peers, the console session, the user
// registry, the internet options and the process's own id. The object graph
// (service/assembly.h) is built over one `System`, so that the product and the tests build the
// same graph: the product over `realSystem()`, the tests over a fake one (tests/fakes).
//
// `realSystem()` gives the platform's real services; they are made on its first call and never
// destroyed (detached threads may use them while the process ends). It is called only by the
// process entry's assembly, by tools and by tests that need the real thing; everything else is
// handed the services it works on.
//
// Thread safety: `realSystem()` may be called from any thread and always gives the same
// services; each service documents its own rules.
//
// Misuse: a `System` only refers to its services. A fake one must outlive everything built over
// it.
//
//   const platform::System& system = platform::realSystem();
//   logging::HelperLog log(system.clock, system.files, system.environment, "Tavrune");

#include <cstdint>

#include "platform/clock.h"
#include "platform/connection_peer.h"
#include "platform/console_session.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/internet_options.h"
#include "platform/pipes.h"
#include "platform/processes.h"
#include "platform/shared_files.h"
#include "platform/threads.h"
#include "platform/user_registry.h"

namespace tavrune::platform {

struct System {
  const Clock& clock;
  FileSystem& files;
  SharedFiles& sharedFiles;
  const Environment& environment;
  ProcessServices& processes;
  ThreadLauncher& threads;
  PipeServices& pipes;
  const ConnectionPeers& connectionPeers;
  const ConsoleSession& consoleSession;
  UserRegistry& userRegistry;
  InternetOptions& internetOptions;
  // The id of the process the services run in (as the pipe probe and the boot epoch see it).
  std::uint32_t processId;
};

[[nodiscard]] const System& realSystem();

}  // namespace tavrune::platform
