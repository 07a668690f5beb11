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
      } {
  // The outbound log mirror's worker ends only with its mirror, so the threads are marked before
  // anything built over `system` can start one.
  threads.endedByTheirOwner("ipc-out-mirror");
}

}  // namespace tavrune::testing
