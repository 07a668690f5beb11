#include "service/hub/requester_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

std::shared_ptr<ClientConnection> onClientPort(std::uint16_t clientPort) {
  return std::make_shared<ClientConnection>(testing::loopbackConnection(kServicePort, clientPort));
}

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
    std::shared_ptr<ClientConnection> connection;
    if (c.clientPort) connection = onClientPort(*c.clientPort);
    const RequesterCheck check = connectionRequesterCheck(peers, processes, connection, c.unknown);
    EXPECT_EQ(check({c.namedPid, c.namedStart}), c.passes) << c.name;
  }
}

TEST(RequesterPeerTest, AnOwnerThatEndedAndWhoseIdWasTakenDoesNotPass) {
  testing::FakeClock clock;
  testing::FakeProcesses processes(clock);
  testing::FakeConnectionPeers peers;
  peers.add(testing::loopbackConnection(kServicePort, 50001), kOwner);
  // The process now holding the owner's old id is a later one.
  processes.add({.pid = kOwner, .startTime = kOwnerStart + 900});
  const RequesterCheck check =
      connectionRequesterCheck(peers, processes, onClientPort(50001), UnknownPeer::Refuse);
  EXPECT_FALSE(check({kOwner, kOwnerStart}));
  EXPECT_TRUE(check({kOwner, kOwnerStart + 900}));
}

TEST(RequesterPeerTest, LooksUpThePeerOnlyWhenCalled) {
  testing::FakeClock clock;
  testing::FakeProcesses processes(clock);
  testing::FakeConnectionPeers peers;
  const RequesterCheck check =
      connectionRequesterCheck(peers, processes, onClientPort(50001), UnknownPeer::Refuse);
  EXPECT_EQ(peers.lookups(), 0);
  EXPECT_FALSE(check({kOwner, kOwnerStart}));
  EXPECT_EQ(peers.lookups(), 1);
}

// A keep-alive connection: every request on it gets a check of its own over the same connection.
class RememberedHolderTest : public ::testing::Test {
 protected:
  RememberedHolderTest() {
    processes_.add({.pid = kOwner, .startTime = kOwnerStart});
    processes_.add({.pid = kIntruder, .startTime = 7000});
    peers_.add(testing::loopbackConnection(kServicePort, 50001), kOwner);
  }
  bool requestNames(std::uint32_t pid, std::uint64_t start,
                    UnknownPeer unknown = UnknownPeer::Refuse) {
    return connectionRequesterCheck(peers_, processes_, connection_, unknown)({pid, start});
  }

  testing::FakeClock clock_;
  testing::FakeProcesses processes_{clock_};
  testing::FakeConnectionPeers peers_;
  std::shared_ptr<ClientConnection> connection_ = onClientPort(50001);
};

TEST_F(RememberedHolderTest, TheOwnerFoundOnAConnectionIsNotLookedUpAgainUntilItEnds) {
  EXPECT_TRUE(requestNames(kOwner, kOwnerStart));
  EXPECT_TRUE(requestNames(kOwner, kOwnerStart));
  EXPECT_TRUE(requestNames(kOwner, kOwnerStart));
  EXPECT_EQ(peers_.lookups(), 1);
  // Opened once, to be waited on; the later requests only ask that process whether it ended.
  const auto opens = processes_.calls(testing::ProcessCallKind::Open);
  ASSERT_EQ(opens.size(), 1U);
  EXPECT_TRUE(platform::hasAccess(opens[0].access, platform::ProcessAccess::Synchronize));
  const auto waits = processes_.calls(testing::ProcessCallKind::Wait);
  ASSERT_EQ(waits.size(), 2U);
  for (const auto& wait : waits) {
    EXPECT_EQ(wait.timeout, std::chrono::milliseconds(0));
  }
  // Once it has ended, its name no longer passes on the connection.
  processes_.end(kOwner);
  EXPECT_FALSE(requestNames(kOwner, kOwnerStart));
  EXPECT_EQ(peers_.lookups(), 1);
}

TEST(RememberedHolderFallbackTest, AHolderThatCannotBeWaitedOnIsOpenedByItsIdForEachRequest) {
  const std::vector<std::pair<std::string, testing::FakeProcessSpec>> cases = {
      {"the right to wait is refused",
       {.pid = kOwner,
        .startTime = kOwnerStart,
        .synchronizeRightError = testing::accessDeniedError()}},
      {"its waits fail",
       {.pid = kOwner, .startTime = kOwnerStart, .waitError = testing::accessDeniedError()}},
  };
  for (const auto& [name, spec] : cases) {
    testing::FakeClock clock;
    testing::FakeProcesses processes(clock);
    processes.add(spec);
    testing::FakeConnectionPeers peers;
    peers.add(testing::loopbackConnection(kServicePort, 50001), kOwner);
    const auto connection = onClientPort(50001);
    const auto check = [&] {
      return connectionRequesterCheck(peers, processes, connection,
                                      UnknownPeer::Refuse)({kOwner, kOwnerStart});
    };
    EXPECT_TRUE(check()) << name;
    const std::size_t opensAtFirst = processes.count(testing::ProcessCallKind::Open);
    EXPECT_TRUE(check()) << name;
    EXPECT_TRUE(check()) << name;
    EXPECT_EQ(peers.lookups(), 1) << name;
    EXPECT_EQ(processes.count(testing::ProcessCallKind::Open), opensAtFirst + 2) << name;
    // Its id is opened for each request: once it is gone, its name no longer passes.
    processes.remove(kOwner);
    EXPECT_FALSE(check()) << name;
    EXPECT_EQ(peers.lookups(), 1) << name;
  }
}

TEST(RememberedHolderFallbackTest, AWrongStartTimeIsRefusedWhereTheRightToWaitIsRefused) {
  // The connection's holder is the owner's id, but the request names another start time: with
  // the right to wait refused, the open for query alone must still compare the start time.
  testing::FakeClock clock;
  testing::FakeProcesses processes(clock);
  processes.add({.pid = kOwner,
                 .startTime = kOwnerStart,
                 .synchronizeRightError = testing::accessDeniedError()});
  testing::FakeConnectionPeers peers;
  peers.add(testing::loopbackConnection(kServicePort, 50001), kOwner);
  const auto connection = onClientPort(50001);
  const auto check = [&](std::uint64_t start) {
    return connectionRequesterCheck(peers, processes, connection,
                                    UnknownPeer::Refuse)({kOwner, start});
  };
  EXPECT_FALSE(check(kOwnerStart + 1));
  // Nothing was remembered for the wrong name: it is looked up again, and still refused.
  EXPECT_FALSE(connection->heldBy({kOwner, kOwnerStart + 1}).has_value());
  EXPECT_FALSE(check(kOwnerStart + 1));
  EXPECT_EQ(peers.lookups(), 2);
  // The owner's true name passes on the same connection.
  EXPECT_TRUE(check(kOwnerStart));
}

TEST_F(RememberedHolderTest, ANameThatWasNotFoundHoldingTheConnectionIsLookedUpEveryTime) {
  EXPECT_TRUE(requestNames(kOwner, kOwnerStart));
  // Another process, and the owner's id with another start time, on the owner's connection.
  EXPECT_FALSE(requestNames(kIntruder, 7000));
  EXPECT_FALSE(requestNames(kIntruder, 7000));
  EXPECT_FALSE(requestNames(kOwner, kOwnerStart + 1));
  EXPECT_EQ(peers_.lookups(), 4);
  // A refusal does not replace the holder found before.
  EXPECT_TRUE(requestNames(kOwner, kOwnerStart));
  EXPECT_EQ(peers_.lookups(), 4);
}

TEST_F(RememberedHolderTest, OnlyAFoundHolderIsRemembered) {
  // A peer that cannot be named passes in a build that accepts it, but is looked up each time.
  const auto unnamed = onClientPort(50009);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(connectionRequesterCheck(peers_, processes_, unnamed,
                                         UnknownPeer::Accept)({kOwner, kOwnerStart}));
  }
  EXPECT_EQ(peers_.lookups(), 2);
  // A new connection from the same endpoints is a connection of its own.
  EXPECT_TRUE(requestNames(kOwner, kOwnerStart));
  connection_ = onClientPort(50001);
  EXPECT_TRUE(requestNames(kOwner, kOwnerStart));
  EXPECT_EQ(peers_.lookups(), 4);
}

}  // namespace
}  // namespace tavrune::hub
