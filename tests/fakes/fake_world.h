#pragma once
// The service's object graph on fakes, for the tests of the routes and the fuzz targets: the
// parts service/assembly.h builds on the real platform, as far as the route table needs them,
// wired the same way but to the fakes of this folder.
//
// The world holds, in the order they are built: the pipe probe's state; a FakeClock, a
// FakeFileSystem and a FakeEnvironment without ProgramData (so no log line reaches a file); one
// FakeThreads in the mode the test asks for; FakeProcesses on the clock; the log records (helper
// log, ring, outbound mirror, sink: /logs serves the ring); the digest service; the core's
// services, whose log writes to the sink; the core slot; the v1 routes; the boot epoch on the fake
// clock and `kFakeWorldProcessId`; and the connection peers an owner request is checked against.
//
// `routeDeps(postBlocking)` is the route table's dependencies over the world: blocking work goes
// to `postBlocking`, the pipe probe is left unwired, the boot epoch is the world's, large bodies
// and the v1 routes run on the calling thread, and an owner request whose connection is not in
// `peers` is refused. A test changes what its case needs in the value it gets.
//
// The thread launcher is destroyed after everything that starts threads on it, and the pipe
// probe's state after the launcher has joined the probe's threads.
//
// Thread safety: as the parts it holds; set a world up before any request runs on it.

#include <cstdint>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/fake_connection_peers.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_processes.h"
#include "fakes/fake_threads.h"
#include "logging/helper_log.h"
#include "logging/log_ring.h"
#include "logging/log_sink.h"
#include "logging/outbound_mirror.h"
#include "pipe_probe/pipe_probe.h"
#include "service/hub/blocking_task.h"
#include "service/hub/boot_epoch.h"
#include "service/hub/routes.h"
#include "service/hub/v1_routes.h"
#include "service/owner/admitted_digest.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"
#include "service/owner/digest.h"

namespace tavrune::testing {

// The process id the world's boot epoch is computed from.
inline constexpr std::uint32_t kFakeWorldProcessId = 4242;

struct FakeWorld {
  // `threads`: how the bodies of the world's threads run. `admittedDigest`: the digest the core's
  // logic admits (by default the service's own). `clockMode`: how the clock moves; a world whose
  // threads run on their own needs Advance::SleepsOnly wherever a request waits for them with a
  // deadline, or a slow machine makes the wait time out.
  explicit FakeWorld(FakeThreads::Mode threadsMode = FakeThreads::Mode::OwnThread,
                     std::string admitted = std::string(owner::admittedDigest()),
                     FakeClock::Advance clockMode = FakeClock::Advance::AllWaits);
  FakeWorld(const FakeWorld&) = delete;
  FakeWorld& operator=(const FakeWorld&) = delete;

  [[nodiscard]] hub::ProductRouteDeps routeDeps(hub::PostBlocking postBlocking);

  pipe_probe::PipeProbeState pipeProbeState;
  FakeClock clock;
  FakeFileSystem files;
  FakeEnvironment environment;
  FakeThreads threads;
  FakeProcesses processes{clock};
  logging::HelperLog helperLog{clock, files, environment, "Tavrune"};
  logging::LogRing ring;
  logging::OutboundMirror mirror{helperLog, ring, threads};
  logging::LogSink sink{ring, mirror};
  std::string admittedDigest;
  owner::DigestService digests{files, threads, clock, admittedDigest};
  owner::CoreServices services;
  owner::CoreSlot slot{services};
  hub::V1Routes v1{slot, services};
  hub::BootEpoch bootEpoch{clock, [] { return kFakeWorldProcessId; }};
  FakeConnectionPeers peers;
};

}  // namespace tavrune::testing
