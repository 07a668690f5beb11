#include "fakes/fake_system.h"

namespace tavrune::testing {

FakeSystem::FakeSystem(FakeThreads::Mode threadsMode, FakeClock::Advance clockMode,
                       std::uint32_t processId)
    : clock(clockMode),
      threads(threadsMode),
      pipes(processId),
      system{
          .clock = clock,
          .files = files,
          .sharedFiles = sharedFiles,
          .environment = environment,
          .processes = processes,
          .threads = threads,
          .pipes = pipes,
          .connectionPeers = peers,
          .consoleSession = consoleSession,
          .userRegistry = userRegistry,
          .internetOptions = internetOptions,
          .processId = processId,
      } {}

}  // namespace tavrune::testing
