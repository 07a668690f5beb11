/*
 * Builds the parts over the fake system, then joins running threads before any member they may use
 * is destroyed.
 */
#include "fakes/fake_world.h"

#include <utility>

namespace tavrune::testing {

FakeWorld::FakeWorld(FakeThreads::Mode threadsMode, std::string admitted,
                     FakeClock::Advance clockMode, std::uint32_t processId)
    : fakes(threadsMode, clockMode, processId), parts(fakes.system, std::move(admitted)) {}

FakeWorld::~FakeWorld() {
  threads.joinAll();
}

}  // namespace tavrune::testing
