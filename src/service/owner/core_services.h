#pragma once
// The services that process identity, the core's launch and ending, and the core slot run on.
//
// Everything that reaches the operating system or another subsystem is passed in here, so that
// the logic can be driven by fakes: processes, the clock (every deadline, sleep and poll), the
// thread launcher (the standard-error mirror), the log writer, the digest service and the
// admitted digest. The service's own are part of the process's parts (service/assembly.h).
//
// Thread safety: the referenced services are safe to use from any thread; `log` may be called
// from any thread at once and must stay callable for as long as a mirror thread may run.

#include <functional>
#include <string_view>

#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/threads.h"
#include "service/owner/digest.h"

namespace tavrune::owner {

// Hands one log line to the log sink.
using LogWriter = std::function<void(std::string_view line)>;

struct CoreServices {
  platform::ProcessServices& processes;
  const platform::Clock& clock;
  platform::ThreadLauncher& threads;
  LogWriter log;
  DigestService& digests;
  // 64 lower-case hexadecimal characters.
  std::string_view admittedDigest;
};

}  // namespace tavrune::owner
