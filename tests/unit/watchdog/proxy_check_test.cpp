#include "watchdog/proxy_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/os_error.h"
#include "watchdog_test_support.h"

namespace tavrune::watchdog {
namespace {

using namespace std::chrono_literals;
using testing::FakeSharedFiles;
using testsupport::kKey;
using testsupport::kLock;
using testsupport::kMarker;
using testsupport::kSid;
using testsupport::WatchdogWorld;

// The text as it stands in the registry. The check compares it with the observed text as written,
// so another spelling of the same address counts as a change.
const std::string kProxy = "127.0.0.1:8080";

// Turns an outcome into text so that a failed comparison names the reason. It leaves out
// observedAt, so tests that care about that time compare the CheckOutcome itself. Whatever is
// neither Bail nor Clean falls through to the last line, so a new alternative without a branch
// here would also read as AwaitConfirmation.
std::string show(const CheckOutcome& outcome) {
  if (const auto* bail = std::get_if<Bail>(&outcome)) {
    return "Bail " + std::string(bailReasonText(bail->reason));
  }
  if (const auto* clean = std::get_if<Clean>(&outcome)) {
    return "Clean pid=" + (clean->pid ? std::to_string(*clean->pid) : "?") + " sid=" + clean->sid;
  }
  return "AwaitConfirmation";
}

// The GUI client set the proxy, was seen alive and has gone: its lock file is free, its
// observation taken now, and a suspicion of this user is pending.
void residue(WatchdogWorld& w, const std::string& proxy = kProxy) {
  w.registry.putDword(kKey, "ProxyEnable", 1);
  w.registry.putText(kKey, "ProxyServer", std::u16string(proxy.begin(), proxy.end()));
  w.files.setFile(kMarker, testsupport::markerFor(proxy));
  w.files.setFile(kLock, "");
  w.assembled.memory().observations.insertOrReplace(
      kSid, Observation{4242, proxy, "127.0.0.1", 8080, w.clock.monotonicNow()});
  (void)w.assembled.memory().pending.confirmOrReplace({kSid, proxy, w.clock.monotonicNow() - 1s},
                                                      30s);
}

void setProxyServer(WatchdogWorld& w, const std::u16string& text) {
  w.registry.putText(kKey, "ProxyServer", text);
}

// One way to bail: arrange runs on top of residue(), and forgets tells whether the bail must drop
// the observation and the suspicion or leave both as they were.
struct BailCase {
  const char* name;
  CheckKind kind;
  std::function<void(WatchdogWorld&)> arrange;
  BailReason expected;
  bool forgets;
};

TEST(CheckProxyOwnership, EachBailReasonWithItsForgetEffect) {
  const BailCase cases[] = {
      {"nobody at the console", CheckKind::Periodic,
       [](WatchdogWorld& w) { w.console.setSid(std::nullopt); }, BailReason::NoConsoleUser, false},
      {"GUI client alive", CheckKind::Periodic, [](WatchdogWorld& w) { w.files.hold(kLock); },
       BailReason::GuiAlive, false},
      {"lock probe failed", CheckKind::Startup,
       [](WatchdogWorld& w) { w.files.failOpenExclusive(kLock, platform::osError(5)); },
       BailReason::LockProbeFailed, false},
      {"no ProgramData for the lock", CheckKind::Periodic,
       [](WatchdogWorld& w) { w.env.unset("ProgramData"); }, BailReason::LockProbeFailed, false},
      {"no observation", CheckKind::Periodic,
       [](WatchdogWorld& w) { w.assembled.memory().observations.remove(kSid); },
       BailReason::NoPriorObservationOrStale, true},
      {"observation 301 s old", CheckKind::Startup, [](WatchdogWorld& w) { w.clock.advance(301s); },
       BailReason::NoPriorObservationOrStale, true},
      {"observation 300 s and 1 ns old", CheckKind::Periodic,
       [](WatchdogWorld& w) { w.clock.advance(300s + 1ns); }, BailReason::NoPriorObservationOrStale,
       true},
      {"Shutdown without an observation", CheckKind::Shutdown,
       [](WatchdogWorld& w) { w.assembled.memory().observations.remove(kSid); },
       BailReason::NoPriorObservation, false},
      {"key cannot be opened", CheckKind::Periodic,
       [](WatchdogWorld& w) { w.registry.failOpen(kKey, platform::RegistryAccess::QueryValue, 2); },
       BailReason::RegistryReadFailed, false},
      {"ProxyEnable 0", CheckKind::Periodic,
       [](WatchdogWorld& w) { w.registry.putDword(kKey, "ProxyEnable", 0); },
       BailReason::ProxyDisabled, true},
      {"ProxyEnable missing", CheckKind::Shutdown,
       [](WatchdogWorld& w) { w.registry.erase(kKey, "ProxyEnable"); }, BailReason::ProxyDisabled,
       true},
      {"ProxyServer missing", CheckKind::Periodic,
       [](WatchdogWorld& w) { w.registry.erase(kKey, "ProxyServer"); },
       BailReason::ProxyServerEmpty, true},
      {"ProxyServer empty", CheckKind::Periodic, [](WatchdogWorld& w) { setProxyServer(w, u""); },
       BailReason::ProxyServerEmpty, true},
      {"AutoConfigURL set", CheckKind::Periodic,
       [](WatchdogWorld& w) { w.registry.putText(kKey, "AutoConfigURL", u"http://wpad/p.pac"); },
       BailReason::AutoConfigUrlSet, true},
      {"per-protocol list with a bad piece", CheckKind::Periodic,
       [](WatchdogWorld& w) { setProxyServer(w, u"http=127.0.0.1:8080;garbage"); },
       BailReason::ProxyServerUnparsable, false},
      {"port 0", CheckKind::Periodic, [](WatchdogWorld& w) { setProxyServer(w, u"127.0.0.1:0"); },
       BailReason::ProxyServerUnparsable, false},
      {"a non-loopback piece", CheckKind::Periodic,
       [](WatchdogWorld& w) { setProxyServer(w, u"http=127.0.0.1:8080;https=10.0.0.2:8080"); },
       BailReason::NonLoopbackProxy, true},
      {"the same address in brackets", CheckKind::Shutdown,
       [](WatchdogWorld& w) { setProxyServer(w, u"[127.0.0.1]:8080"); },
       BailReason::RegistryChangedSinceObservation, true},
      {"an empty bracketed host", CheckKind::Periodic,
       [](WatchdogWorld& w) { setProxyServer(w, u"[]:8080"); }, BailReason::NonLoopbackProxy, true},
      {"ProxyServer with a trailing space", CheckKind::Periodic,
       [](WatchdogWorld& w) { setProxyServer(w, u"127.0.0.1:8080 "); },
       BailReason::RegistryChangedSinceObservation, true},
      {"another loopback port", CheckKind::Shutdown,
       [](WatchdogWorld& w) { setProxyServer(w, u"127.0.0.1:8081"); },
       BailReason::RegistryChangedSinceObservation, true},
      {"a core of the slot serves the port", CheckKind::Periodic,
       [](WatchdogWorld& w) {
         w.portProbe.queue(true);
         w.slotProbe.set(SlotVerdict::CoreRunning);
       },
       BailReason::OrphanCoreAlive, false},
      {"someone else serves the port", CheckKind::Periodic,
       [](WatchdogWorld& w) { w.portProbe.queue(true); }, BailReason::AlienOwnerOnSamePort, true},
      {"someone else serves the port of an exited core", CheckKind::Startup,
       [](WatchdogWorld& w) {
         w.portProbe.queue(true);
         w.slotProbe.set(SlotVerdict::CoreExitedReleased);
       },
       BailReason::AlienOwnerOnSamePort, true},
  };
  for (const BailCase& c : cases) {
    SCOPED_TRACE(c.name);
    WatchdogWorld w;
    residue(w);
    c.arrange(w);
    const auto pendingBefore = w.assembled.memory().pending.peek();
    const auto observationBefore = w.assembled.memory().observations.lookup(kSid);

    EXPECT_EQ(show(w.check(c.kind)), show(Bail{c.expected}));

    const bool observationKept = w.assembled.memory().observations.lookup(kSid).has_value();
    const bool pendingKept = w.assembled.memory().pending.peek() == pendingBefore;
    if (c.forgets) {
      EXPECT_FALSE(observationKept);
      EXPECT_EQ(w.assembled.memory().pending.peek(), std::nullopt);
    } else {
      EXPECT_EQ(observationKept, observationBefore.has_value());
      EXPECT_TRUE(pendingKept);
    }
  }
}

TEST(CheckProxyOwnership, ForgettingLeavesAnotherUsersSuspicion) {
  WatchdogWorld w;
  // There is room for one suspicion only, so the call after this one replaces the residue's own
  // with that of the other user. The bail then drops the observation of kSid, but the suspicion
  // stays because its SID is another.
  residue(w);
  (void)w.assembled.memory().pending.confirmOrReplace({"S-1-5-21-other", kProxy, {}}, 30s);
  w.registry.putDword(kKey, "ProxyEnable", 0);
  EXPECT_EQ(show(w.check(CheckKind::Periodic)), "Bail ProxyEnable=0");
  EXPECT_EQ(w.assembled.memory().observations.lookup(kSid), std::nullopt);
  // Stops the test here if the suspicion is gone, as the next line dereferences it.
  ASSERT_TRUE(w.assembled.memory().pending.peek());
  EXPECT_EQ(w.assembled.memory().pending.peek()->sid, "S-1-5-21-other");
}

TEST(CheckProxyOwnership, AHeldLockPromotesTheMarkerFirst) {
  WatchdogWorld w;
  w.liveGuiClient();
  EXPECT_EQ(show(w.check(CheckKind::Startup)), "Bail gui-alive");
  EXPECT_EQ(w.lines.lines(),
            std::vector<std::string>{"observed alive: sid=" + kSid + " pid=4242 proxy=" + kProxy});
  EXPECT_EQ(w.assembled.memory().observations.lookup(kSid),
            (Observation{4242, kProxy, "127.0.0.1", 8080, w.clock.monotonicNow()}));
  EXPECT_TRUE(w.portProbe.asked().empty());
}

TEST(CheckProxyOwnership, AnObservationOfExactly300SecondsIsStillFresh) {
  WatchdogWorld w;
  residue(w);
  // The residue's suspicion would be 301 s old after the advance and would confirm at once, giving
  // Clean instead of AwaitConfirmation.
  w.assembled.memory().pending.empty();
  w.clock.advance(300s);
  EXPECT_EQ(show(w.check(CheckKind::Periodic)), "AwaitConfirmation");
}

TEST(CheckProxyOwnership, AnEmptyAutoConfigUrlCountsAsNotSet) {
  WatchdogWorld w;
  residue(w);
  w.registry.putText(kKey, "AutoConfigURL", u"");
  EXPECT_EQ(show(w.check(CheckKind::Periodic)), "AwaitConfirmation");
}

TEST(CheckProxyOwnership, AllLoopbackPiecesOfAPerProtocolListProceed) {
  const std::string list = "http=127.0.0.1:8080;https=127.0.0.1:8080";
  WatchdogWorld w;
  // The observation holds the same list, so the text comparison passes and the result rests on
  // each piece being loopback.
  residue(w, list);
  EXPECT_EQ(show(w.check(CheckKind::Periodic)), "AwaitConfirmation");
}

TEST(CheckProxyOwnership, SuspicionThenConfirmation30SecondsLater) {
  WatchdogWorld w;
  residue(w);
  w.assembled.memory().pending.empty();
  const auto observedAt = w.assembled.memory().observations.lookup(kSid)->observedAt;

  EXPECT_EQ(show(w.check(CheckKind::Periodic)), "AwaitConfirmation");
  EXPECT_EQ(w.assembled.memory().pending.peek(),
            (PendingResidue{kSid, kProxy, w.clock.monotonicNow()}));
  w.clock.advance(30s);
  const CheckOutcome confirmed = w.check(CheckKind::Periodic);
  EXPECT_EQ(confirmed, CheckOutcome(Clean{4242, kSid, observedAt}));
  EXPECT_EQ(w.assembled.memory().pending.peek(), std::nullopt);
  // The port asked is the observation's, twice.
  using Asked = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(w.portProbe.asked(), (std::vector<Asked>{{"127.0.0.1", 8080}, {"127.0.0.1", 8080}}));
  // Checking is all it does: the proxy is still on and nothing was written.
  EXPECT_EQ(w.proxyEnable(), 1U);
  EXPECT_TRUE(w.lines.lines().empty());
}

// Each early check moves the start of the count to its own time. Counted from the first check,
// they come at 0 s, 10 s, 30 s and 1 ns short of 60 s, and each finds a suspicion younger than 30
// s. Only the last, 30 s after the one before, confirms. Checks that always came closer together
// than 30 s would therefore never lead to a cleanup.
TEST(CheckProxyOwnership, ASecondSuspicionTooEarlyRestartsTheCount) {
  WatchdogWorld w;
  residue(w);
  w.assembled.memory().pending.empty();
  EXPECT_EQ(show(w.check(CheckKind::Periodic)), "AwaitConfirmation");
  w.clock.advance(10s);
  EXPECT_EQ(show(w.check(CheckKind::Periodic)), "AwaitConfirmation");
  EXPECT_EQ(w.assembled.memory().pending.peek()->since, w.clock.monotonicNow());
  w.clock.advance(20s);  // 30 s after the first, 20 s after the second
  EXPECT_EQ(show(w.check(CheckKind::Periodic)), "AwaitConfirmation");
  w.clock.advance(30s - 1ns);
  EXPECT_EQ(show(w.check(CheckKind::Periodic)), "AwaitConfirmation");
  w.clock.advance(30s);
  EXPECT_EQ(show(w.check(CheckKind::Periodic)), "Clean pid=4242 sid=" + kSid);
}

TEST(CheckProxyOwnership, ASuspicionOfAnotherUserOrTextIsReplacedNotConfirmed) {
  struct Case {
    const char* name;
    PendingResidue earlier;
  };
  const Case cases[] = {
      {"another user", {"S-1-5-21-other", kProxy, {}}},
      {"another text", {kSid, "127.0.0.1:9", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchdogWorld w;
    residue(w);
    PendingResidue earlier = c.earlier;
    // An hour is well past the 30 s, so age cannot be what prevents the confirmation; only the
    // different user or text can. The times in the table are left empty because they are set here.
    earlier.since = w.clock.monotonicNow() - 1h;
    w.assembled.memory().pending.empty();
    (void)w.assembled.memory().pending.confirmOrReplace(earlier, 30s);
    EXPECT_EQ(show(w.check(CheckKind::Periodic)), "AwaitConfirmation");
    // The new suspicion starts at the present time and takes over nothing of the earlier one's
    // age.
    EXPECT_EQ(w.assembled.memory().pending.peek(),
              (PendingResidue{kSid, kProxy, w.clock.monotonicNow()}));
  }
}

TEST(CheckProxyOwnership, ShutdownSkipsLockAgeThePortProbeAndConfirmation) {
  WatchdogWorld w;
  residue(w);
  w.assembled.memory().pending.empty();
  w.files.hold(kLock);      // the GUI client still runs
  w.clock.advance(1h);      // the observation is far older than 300 s
  w.portProbe.queue(true);  // something would answer the port
  const auto observedAt = w.assembled.memory().observations.lookup(kSid)->observedAt;
  const auto probesBefore = w.files.calls(FakeSharedFiles::Op::OpenExclusive);

  EXPECT_EQ(w.check(CheckKind::Shutdown), CheckOutcome(Clean{4242, kSid, observedAt}));
  EXPECT_EQ(w.files.calls(FakeSharedFiles::Op::OpenExclusive), probesBefore);
  EXPECT_TRUE(w.portProbe.asked().empty());
  EXPECT_EQ(w.slotProbe.calls(), 0);
  EXPECT_EQ(w.assembled.memory().pending.peek(), std::nullopt);
  // And a held lock does not promote the marker on this path.
  EXPECT_TRUE(w.lines.lines().empty());
}

// The real port test against a real socket of this machine.
class PortServedByAListener : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is read back after the bind. Nobody accepts,
  // but a listening socket is enough: the system completes the connection itself.
  PortServedByAListener() {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    residue(world_);
    world_.assembled.memory().pending.empty();
    // Puts the listener's port into the observation while the registry text stays kProxy. The
    // comparison of texts still passes, and the port asked is the observation's, not the one in
    // the text.
    world_.assembled.memory().observations.insertOrReplace(
        kSid, Observation{4242, kProxy, "127.0.0.1", port_, world_.clock.monotonicNow()});
  }

  TcpPortProbe portProbe_{std::chrono::milliseconds(100)};
  testsupport::ScriptedSlotProbe slot_;
  WatchdogWorld world_{&portProbe_, &slot_};
  boost::asio::ip::tcp::acceptor acceptor_{world_.io};
  std::uint16_t port_ = 0;
};

TEST_F(PortServedByAListener, AlienOwnerDropsTheObservationAndTheNextCheckFindsNone) {
  slot_.set(SlotVerdict::NoCore);
  EXPECT_EQ(show(world_.check(CheckKind::Periodic)), "Bail alien-owner-on-same-port");
  EXPECT_EQ(world_.assembled.memory().observations.lookup(kSid), std::nullopt);
  EXPECT_EQ(show(world_.check(CheckKind::Periodic)), "Bail no-prior-observation-or-stale");
  // The second check ends at the missing observation, before it gets to the port or the slot.
  EXPECT_EQ(slot_.calls(), 1);
}

TEST_F(PortServedByAListener, OrphanCoreKeepsTheObservationUntilThePortIsFree) {
  slot_.set(SlotVerdict::CoreRunning);
  EXPECT_EQ(show(world_.check(CheckKind::Periodic)), "Bail orphan-core-alive");
  EXPECT_TRUE(world_.assembled.memory().observations.lookup(kSid).has_value());
  // The bail does not start the count: time during which the orphan serves the port does not go
  // towards the 30 s.
  EXPECT_EQ(world_.assembled.memory().pending.peek(), std::nullopt);
  // With the listener gone the port no longer answers. The kept observation lets the check go on
  // to a first suspicion, and the slot is not asked again, so its count stays at 1.
  acceptor_.close();
  EXPECT_EQ(show(world_.check(CheckKind::Periodic)), "AwaitConfirmation");
  EXPECT_EQ(slot_.calls(), 1);
}

}  // namespace
}  // namespace tavrune::watchdog
