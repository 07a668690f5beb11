#include "fakes/fake_world.h"

#include <utility>

namespace tavrune::testing {

FakeWorld::FakeWorld(FakeThreads::Mode threadsMode, std::string admitted,
                     FakeClock::Advance clockMode, std::uint32_t processId)
    : fakes(threadsMode, clockMode, processId), parts(fakes.system, std::move(admitted)) {
  // The outbound mirror's worker ends with the mirror, after the destructor has joined the rest.
  threads.endedByTheirOwner("ipc-out-mirror");
}

FakeWorld::~FakeWorld() {
  threads.joinAll();
}

}  // namespace tavrune::testing
