#pragma once
// A `platform::System` made of this folder's fakes, for the tests that build the service's object
// graph (fake_world.h) or any part that takes the whole bundle.
//
// It holds, in the order they are built: a FakeClock in the mode the test asks for, a
// FakeFileSystem, FakeSharedFiles, a FakeEnvironment without ProgramData (so no log line reaches a
// file), one FakeThreads in the mode the test asks for, FakeProcesses on the clock, MemoryPipes of
// `kFakeSystemProcessId`, FakeConnectionPeers, a FakeConsoleSession without a user, a
// FakeUserRegistry and FakeInternetOptions; `system` refers to them all. A test sets up the fakes
// through their members.
//
// Thread safety: as the fakes it holds. Misuse: everything built over `system` must be gone
// before the fakes (a holder joins `threads` first, as FakeWorld does). The outbound log mirror's
// worker ("ipc-out-mirror"), which ends only with its mirror, is left to the threads' destructor
// (`FakeThreads::endedByTheirOwner`).
//
//   FakeSystem fakes;
//   logging::HelperLog log(fakes.system.clock, fakes.system.files, fakes.system.environment, "T");

#include <cstdint>

#include "fakes/fake_clock.h"
#include "fakes/fake_connection_peers.h"
#include "fakes/fake_console_session.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_internet_options.h"
#include "fakes/fake_processes.h"
#include "fakes/fake_shared_files.h"
#include "fakes/fake_threads.h"
#include "fakes/fake_user_registry.h"
#include "fakes/memory_pipes.h"
#include "platform/system.h"

namespace tavrune::testing {

// The process id a fake system's services run as.
inline constexpr std::uint32_t kFakeSystemProcessId = 4242;

struct FakeSystem {
  explicit FakeSystem(FakeThreads::Mode threadsMode = FakeThreads::Mode::OwnThread,
                      FakeClock::Advance clockMode = FakeClock::Advance::AllWaits,
                      std::uint32_t processId = kFakeSystemProcessId);
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  FakeClock clock;
  FakeFileSystem files;
  FakeSharedFiles sharedFiles;
  FakeEnvironment environment;
  FakeThreads threads;
  FakeProcesses processes{clock};
  MemoryPipes pipes;
  FakeConnectionPeers peers;
  FakeConsoleSession consoleSession;
  FakeUserRegistry userRegistry;
  FakeInternetOptions internetOptions;
  const platform::System system;
};

}  // namespace tavrune::testing
