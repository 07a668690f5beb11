#pragma once
// The service's object graph on fakes, for the tests of the routes and the fuzz targets: the
// product's own `ProcessParts` (service/assembly.h) built over a FakeSystem (fake_system.h), so
// that they run the product's wiring and not a copy of it.
//
// `fakes` is the fake system (its environment has no ProgramData, so no log line reaches a file);
// `parts` the graph over it. The members after them name what the tests reach most often. The
// product's request handler over the world is `service::requestHandlerFor(world.parts, runners)`.
//
// Thread safety: as the parts it holds; set a world up before any request runs on it. The
// destructor joins the world's threads first: a body still running may use any part of the
// world; the fakes are destroyed after the parts. The outbound mirror's worker, which ends only
// with the mirror, is joined by the threads' destructor, after the parts.
//
//   testing::FakeWorld world;
//   auto handler = service::requestHandlerFor(world.parts, {.postBlocking = runHere});

#include <cstdint>
#include <string>

#include "fakes/fake_system.h"
#include "service/assembly.h"

namespace tavrune::testing {

// The process id the world's boot epoch is computed from.
inline constexpr std::uint32_t kFakeWorldProcessId = kFakeSystemProcessId;

struct FakeWorld {
  // `threads`: how the bodies of the world's threads run. `admitted`: the digest the core's
  // logic admits (by default the service's own). `clockMode`: how the clock moves; a world whose
  // threads run on their own needs Advance::SleepsOnly wherever a request waits for them with a
  // deadline, or a slow machine makes the wait time out. `processId`: the world's own process.
  explicit FakeWorld(FakeThreads::Mode threadsMode = FakeThreads::Mode::OwnThread,
                     std::string admitted = std::string(owner::admittedDigest()),
                     FakeClock::Advance clockMode = FakeClock::Advance::AllWaits,
                     std::uint32_t processId = kFakeWorldProcessId);
  // Joins the threads first: a body still running may use any part of the world.
  ~FakeWorld();
  FakeWorld(const FakeWorld&) = delete;
  FakeWorld& operator=(const FakeWorld&) = delete;

  FakeSystem fakes;
  service::ProcessParts parts;

  FakeClock& clock = fakes.clock;
  FakeFileSystem& files = fakes.files;
  FakeEnvironment& environment = fakes.environment;
  FakeThreads& threads = fakes.threads;
  FakeProcesses& processes = fakes.processes;
  FakeConnectionPeers& peers = fakes.peers;
  logging::LogSink& sink = parts.sink;
  owner::CoreSlot& slot = parts.coreSlot;
  hub::BootEpoch& bootEpoch = parts.bootEpoch;
};

}  // namespace tavrune::testing
