#include "service/hub/requester_peer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_connection_peers.h"
#include "fakes/fake_processes.h"

namespace tavrune::hub {
namespace {

constexpr std::uint16_t kServicePort = 47991;
constexpr std::uint32_t kOwner = 100;
constexpr std::uint64_t kOwnerStart = 5000;
constexpr std::uint32_t kIntruder = 300;

struct PeerCase {
  std::string name;
  std::optional<std::uint16_t> clientPort;  // the request's connection; none: not over TCP
  UnknownPeer unknown;
  std::uint32_t namedPid;
  std::uint64_t namedStart;
  bool passes;
};

TEST(RequesterPeerTest, PassesOnlyTheNamedLiveProcessAtTheOtherEnd) {
  testing::FakeClock clock;
  testing::FakeProcesses processes(clock);
  processes.add({.pid = kOwner, .startTime = kOwnerStart});
  processes.add({.pid = kIntruder, .startTime = 7000});
  testing::FakeConnectionPeers peers;
  peers.add(testing::loopbackConnection(kServicePort, 50001), kOwner);
  peers.add(testing::loopbackConnection(kServicePort, 50002), kIntruder);
  // 50003: a connection whose peer cannot be found.

  const std::vector<PeerCase> cases = {
      {"the owner asks for itself", 50001, UnknownPeer::Refuse, kOwner, kOwnerStart, true},
      {"another process names the owner", 50002, UnknownPeer::Refuse, kOwner, kOwnerStart, false},
      {"another process names the owner, unknown accepted", 50002, UnknownPeer::Accept, kOwner,
       kOwnerStart, false},
      {"the owner's id with another start time (a reused id)", 50001, UnknownPeer::Refuse, kOwner,
       kOwnerStart + 1, false},
      {"an unknown peer is refused", 50003, UnknownPeer::Refuse, kOwner, kOwnerStart, false},
      {"an unknown peer in a build that accepts it", 50003, UnknownPeer::Accept, kOwner,
       kOwnerStart, true},
      {"no connection is an unknown peer", std::nullopt, UnknownPeer::Refuse, kOwner, kOwnerStart,
       false},
      {"no connection, unknown accepted", std::nullopt, UnknownPeer::Accept, kOwner, kOwnerStart,
       true},
  };
  for (const auto& c : cases) {
    std::optional<platform::TcpConnection> connection;
    if (c.clientPort) connection = testing::loopbackConnection(kServicePort, *c.clientPort);
    const RequesterCheck check = connectionRequesterCheck(peers, processes, connection, c.unknown);
    EXPECT_EQ(check({c.namedPid, c.namedStart}), c.passes) << c.name;
  }
}

TEST(RequesterPeerTest, AnOwnerThatEndedAndWhoseIdWasTakenDoesNotPass) {
  testing::FakeClock clock;
  testing::FakeProcesses processes(clock);
  testing::FakeConnectionPeers peers;
  const auto connection = testing::loopbackConnection(kServicePort, 50001);
  peers.add(connection, kOwner);
  // The process now holding the owner's old id is a later one.
  processes.add({.pid = kOwner, .startTime = kOwnerStart + 900});
  const RequesterCheck check =
      connectionRequesterCheck(peers, processes, connection, UnknownPeer::Refuse);
  EXPECT_FALSE(check({kOwner, kOwnerStart}));
  EXPECT_TRUE(check({kOwner, kOwnerStart + 900}));
}

TEST(RequesterPeerTest, LooksUpThePeerOnlyWhenCalled) {
  testing::FakeClock clock;
  testing::FakeProcesses processes(clock);
  testing::FakeConnectionPeers peers;
  const RequesterCheck check = connectionRequesterCheck(
      peers, processes, testing::loopbackConnection(kServicePort, 50001), UnknownPeer::Refuse);
  EXPECT_EQ(peers.lookups(), 0);
  EXPECT_FALSE(check({kOwner, kOwnerStart}));
  EXPECT_EQ(peers.lookups(), 1);
}

}  // namespace
}  // namespace tavrune::hub
