#include "fakes/fake_world.h"

#include <string_view>
#include <utility>

namespace tavrune::testing {

FakeWorld::FakeWorld(FakeThreads::Mode threadsMode, std::string admitted,
                     FakeClock::Advance clockMode)
    : clock(clockMode),
      threads(threadsMode),
      admittedDigest(std::move(admitted)),
      services{.processes = processes,
               .clock = clock,
               .threads = threads,
               .log = [this](std::string_view line) { sink.write(line); },
               .digests = digests,
               .admittedDigest = admittedDigest} {}

hub::ProductRouteDeps FakeWorld::routeDeps(hub::PostBlocking postBlocking) {
  return hub::ProductRouteDeps{
      .sink = sink,
      .v1 = v1,
      .slot = slot,
      .services = services,
      .postBlocking = std::move(postBlocking),
      .pipeProbe = {},
      .bootEpoch = [this] { return bootEpoch.value(); },
      .peers = &peers,
      .unknownPeer = hub::UnknownPeer::Refuse,
  };
}

}  // namespace tavrune::testing
