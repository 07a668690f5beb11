/*
 * Runs the Watchdog's loop, its single steps and its shutdown cleanup against scripted callbacks,
 * then compares which callbacks ran, when, and which lines were written. The watchdog asks the
 * script for a check, gets the next queued outcome, and hands a Clean answer back as a cleanup
 * that the script records. Watchdog, sleeper, script and recorded lines share one fake clock, so a
 * wait shows up only as a difference between recorded times and the expected times can be exact.
 * Outcomes and costs have to be set before the run starts.
 */
#include "watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "watchdog_test_support.h"

namespace tavrune::watchdog {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::ClockSleeper;
using testsupport::RecordedLines;

constexpr const char* kPendingStartup =
    "pending(Startup): residue suspected, awaiting 30s confirmation";
constexpr const char* kPendingPeriodic =
    "pending(Periodic): residue suspected, awaiting 30s confirmation";

// Steps whose checks answer from a script (Bail "gui-alive" once it is empty), each taking
// `checkCost` on the clock, and which record every check and cleanup with its time.
struct ScriptedSteps {
  struct Check {
    CheckKind kind;
    nanoseconds at;
    friend bool operator==(const Check&, const Check&) = default;
  };
  struct Cleanup {
    std::optional<std::int64_t> pid;
    std::string mode;
    nanoseconds at;
    friend bool operator==(const Cleanup&, const Cleanup&) = default;
  };

  explicit ScriptedSteps(testing::FakeClock& c) : clock(c), lines(&c) {}

  // The callbacks capture `this`, so the script must stay in place and outlive the watchdog built
  // from it. They read the fields when called, which is why a test can still fill `outcomes` after
  // the fixture has constructed the watchdog.
  WatchdogSteps steps() {
    return WatchdogSteps{
        [this](CheckKind kind) -> boost::asio::awaitable<CheckOutcome> {
          // Recorded before the clock advances, so a check's time is its start. With a cost of 50
          // ms, a check stamped 60 s answers at 60.05 s, and that later time is the one its line
          // carries.
          checks.push_back({kind, clock.elapsed()});
          clock.advance(checkCost);
          if (outcomes.empty()) co_return Bail{BailReason::GuiAlive};
          auto next = std::move(outcomes.front());
          // Taken off the queue before the throw below, so a scripted failure is used up and the
          // next check gets the entry after it.
          outcomes.pop_front();
          if (!next) throw std::runtime_error("the check broke");
          co_return *next;
        },
        [this](const Clean& target, std::string_view mode) {
          // The mode arrives as a view, so it is copied to stay valid after the call.
          cleanups.push_back({target.pid, std::string(mode), clock.elapsed()});
        },
        [this] { return consoleSid; },
        [this](const std::string& sid) {
          probed.push_back(sid);
          return lockState;
        },
        [this](const std::string& sid) { promoted.push_back(sid); },
        lines.writer(),
    };
  }

  testing::FakeClock& clock;
  nanoseconds checkCost{0};
  // Nothing in the queue stands for a check that throws.
  std::deque<std::optional<CheckOutcome>> outcomes;
  std::vector<Check> checks;
  std::vector<Cleanup> cleanups;
  std::optional<std::string> consoleSid = "S-1-5-21-7";
  GuiLockState lockState = GuiLockState::LockFree;
  std::vector<std::string> probed;
  std::vector<std::string> promoted;
  RecordedLines lines;
};

class WatchdogLoopTest : public ::testing::Test {
 protected:
  // Runs the loop until its next sleep would end after `limit` on the clock.
  void runLoopFor(nanoseconds limit) {
    // The loop isn't expected to finish by itself: io_.run() returns because the sleeper stops the
    // context, so the limit is set before the loop is spawned. A stopped io_context returns from
    // run() at once until it is restarted, so a test calls this helper a single time.
    sleeper_.stopAfter(limit, io_);
    boost::asio::co_spawn(io_, watchdog_.watchdogLoop(), boost::asio::detached);
    io_.run();
  }
  void runStep(CheckKind kind) { testsupport::runToEnd(io_, watchdog_.runCheckStep(kind)); }

  // The declaration order matters: the watchdog receives the clock, the sleeper and callbacks into
  // the script, so it is built last and destroyed first.
  testing::FakeClock clock_;
  ClockSleeper sleeper_{clock_};
  ScriptedSteps script_{clock_};
  boost::asio::io_context io_{1};
  Watchdog watchdog_{clock_, sleeper_, script_.steps(), WatchdogTimings{}};
};

TEST_F(WatchdogLoopTest, StartupCheckAfter60SecondsThenPeriodicEvery30) {
  // After the check at 150 s the next sleep would end at 180 s, past the limit, so four checks are
  // all that fit.
  runLoopFor(159s);
  using Check = ScriptedSteps::Check;
  EXPECT_EQ(script_.checks, (std::vector<Check>{{CheckKind::Startup, 60s},
                                                {CheckKind::Periodic, 90s},
                                                {CheckKind::Periodic, 120s},
                                                {CheckKind::Periodic, 150s}}));
  EXPECT_EQ(script_.lines.lines(),
            (std::vector<std::string>{"bail(Startup): gui-alive", "bail(Periodic): gui-alive",
                                      "bail(Periodic): gui-alive", "bail(Periodic): gui-alive"}));
  EXPECT_EQ(script_.lines.times(), (std::vector<nanoseconds>{60s, 90s, 120s, 150s}));
}

TEST_F(WatchdogLoopTest, NothingRunsDuringTheFirst60Seconds) {
  // The first sleep would end at 60 s, one second past the limit, so the loop stops before its
  // first check.
  runLoopFor(59s);
  EXPECT_TRUE(script_.checks.empty());
  EXPECT_TRUE(script_.lines.lines().empty());
}

TEST_F(WatchdogLoopTest, ThePauseStartsWhenAStepHasEnded) {
  // The startup check runs from 60 s to 60.1 s, and 30 s from its end is 90.1 s; the next one ends
  // at 90.2 s, which gives 120.2 s. Pauses counted from the start of a check would give 90 s and
  // 120 s instead.
  script_.checkCost = 100ms;
  runLoopFor(125s);
  using Check = ScriptedSteps::Check;
  EXPECT_EQ(script_.checks, (std::vector<Check>{{CheckKind::Startup, 60s},
                                                {CheckKind::Periodic, 90s + 100ms},
                                                {CheckKind::Periodic, 120s + 200ms}}));
}

TEST_F(WatchdogLoopTest, AConfirmationOnTheStartupCheckPushesLaterChecksBack) {
  script_.checkCost = 50ms;
  // The startup step uses up two answers: suspicion at 60.05 s, then, 30 s later, a confirming
  // check from 90.05 s to 90.1 s. Only there does the ordinary pause begin, so the first periodic
  // check comes at 120.1 s and gets ProxyDisabled. The queue is then empty, and the remaining
  // checks answer gui-alive.
  script_.outcomes = {AwaitConfirmation{}, Clean{77, "S-1-5-21-7", {}},
                      Bail{BailReason::ProxyDisabled}};
  runLoopFor(185s);
  using Check = ScriptedSteps::Check;
  EXPECT_EQ(script_.checks, (std::vector<Check>{{CheckKind::Startup, 60s},
                                                {CheckKind::Startup, 90s + 50ms},
                                                {CheckKind::Periodic, 120s + 100ms},
                                                {CheckKind::Periodic, 150s + 150ms},
                                                {CheckKind::Periodic, 180s + 200ms}}));
  using Cleanup = ScriptedSteps::Cleanup;
  // The pid comes from the confirming answer, and the time is the end of that second check.
  EXPECT_EQ(script_.cleanups, (std::vector<Cleanup>{{77, "after-confirmation", 90s + 100ms}}));
  // The proxy was off at 120 s: that bail writes nothing.
  EXPECT_EQ(script_.lines.lines(),
            (std::vector<std::string>{kPendingStartup, "bail(Periodic): gui-alive",
                                      "bail(Periodic): gui-alive"}));
  EXPECT_EQ(script_.lines.times(),
            (std::vector<nanoseconds>{60s + 50ms, 150s + 200ms, 180s + 250ms}));
}

TEST_F(WatchdogLoopTest, AConfirmingCheckThatDoesNotCleanWritesNothing) {
  struct Case {
    const char* name;
    CheckOutcome confirming;
  };
  // A second suspicion must not start another wait: both rows end after two checks 30 s apart,
  // with the pending line as the only output and no cleanup.
  const Case cases[] = {
      {"bail", Bail{BailReason::AlienOwnerOnSamePort}},
      {"suspected again", AwaitConfirmation{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    ClockSleeper sleeper{clock};
    ScriptedSteps script{clock};
    script.outcomes = {AwaitConfirmation{}, c.confirming};
    boost::asio::io_context io{1};
    Watchdog watchdog{clock, sleeper, script.steps(), WatchdogTimings{}};
    testsupport::runToEnd(io, watchdog.runCheckStep(CheckKind::Periodic));
    EXPECT_EQ(script.lines.lines(), std::vector<std::string>{kPendingPeriodic});
    using Check = ScriptedSteps::Check;
    EXPECT_EQ(script.checks,
              (std::vector<Check>{{CheckKind::Periodic, 0s}, {CheckKind::Periodic, 30s}}));
    EXPECT_TRUE(script.cleanups.empty());
  }
}

TEST_F(WatchdogLoopTest, EachAnswerOfAStepAndWhatItWrites) {
  struct Case {
    CheckOutcome outcome;
    std::vector<std::string> lines;
    std::vector<std::string> cleanModes;
  };
  const auto bail = [](BailReason r) { return CheckOutcome(Bail{r}); };
  // Of the bails, only NoConsoleUser and ProxyDisabled are silent. Clean has no line here either,
  // because the cleanup callback merely records the call and the step adds no text of its own.
  const Case cases[] = {
      {Clean{1, "S-1-5-21-7", {}}, {}, {"direct"}},
      {bail(BailReason::NoConsoleUser), {}, {}},
      {bail(BailReason::ProxyDisabled), {}, {}},
      {bail(BailReason::GuiAlive), {"bail(Startup): gui-alive"}, {}},
      {bail(BailReason::LockProbeFailed), {"bail(Startup): lock-probe-failed"}, {}},
      {bail(BailReason::NoPriorObservation), {"bail(Startup): no-prior-observation"}, {}},
      {bail(BailReason::NoPriorObservationOrStale),
       {"bail(Startup): no-prior-observation-or-stale"},
       {}},
      {bail(BailReason::RegistryReadFailed), {"bail(Startup): registry-read-failed"}, {}},
      {bail(BailReason::ProxyServerEmpty), {"bail(Startup): ProxyServer-empty"}, {}},
      {bail(BailReason::AutoConfigUrlSet), {"bail(Startup): AutoConfigURL-set"}, {}},
      {bail(BailReason::ProxyServerUnparsable), {"bail(Startup): ProxyServer-unparsable"}, {}},
      {bail(BailReason::NonLoopbackProxy), {"bail(Startup): non-loopback-proxy"}, {}},
      {bail(BailReason::RegistryChangedSinceObservation),
       {"bail(Startup): registry-changed-since-observation"},
       {}},
      {bail(BailReason::OrphanCoreAlive), {"bail(Startup): orphan-core-alive"}, {}},
      {bail(BailReason::AlienOwnerOnSamePort), {"bail(Startup): alien-owner-on-same-port"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "silent" : c.lines.front());
    testing::FakeClock clock;
    ClockSleeper sleeper{clock};
    ScriptedSteps script{clock};
    script.outcomes = {c.outcome};
    boost::asio::io_context io{1};
    Watchdog watchdog{clock, sleeper, script.steps(), WatchdogTimings{}};
    testsupport::runToEnd(io, watchdog.runCheckStep(CheckKind::Startup));
    EXPECT_EQ(script.lines.lines(), c.lines);
    std::vector<std::string> modes;
    for (const auto& cleanup : script.cleanups)
      modes.push_back(cleanup.mode);
    EXPECT_EQ(modes, c.cleanModes);
    EXPECT_EQ(script.checks.size(), 1U);
    // With a check cost of zero, an unmoved clock shows that none of these outcomes makes the step
    // sleep.
    EXPECT_EQ(clock.elapsed(), 0s);
  }
}

// The pending line is still written with its 30s text, but the step ends there: one check, and a
// clock that has not moved.
TEST_F(WatchdogLoopTest, AShutdownStepNeverWaitsForAConfirmation) {
  script_.outcomes = {AwaitConfirmation{}};
  runStep(CheckKind::Shutdown);
  EXPECT_EQ(script_.lines.lines(),
            std::vector<std::string>{"pending(Shutdown): residue suspected, awaiting 30s "
                                     "confirmation"});
  EXPECT_EQ(script_.checks.size(), 1U);
  EXPECT_EQ(clock_.elapsed(), 0s);
}

TEST_F(WatchdogLoopTest, ACheckThatThrowsLosesOnlyItsStep) {
  // The empty entry makes the startup check throw at 60 s. The loop has to survive it, write
  // nothing for that step and keep its rhythm, so the checks at 90 s and 120 s still run and
  // account for the two lines.
  script_.outcomes = {std::nullopt, Bail{BailReason::NonLoopbackProxy}};
  runLoopFor(121s);
  EXPECT_EQ(script_.checks.size(), 3U);
  EXPECT_EQ(script_.lines.lines(), (std::vector<std::string>{"bail(Periodic): non-loopback-proxy",
                                                             "bail(Periodic): gui-alive"}));
}

TEST_F(WatchdogLoopTest, ShutdownCleanupPromotesOnlyForAHeldLockThenChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> sid;
    GuiLockState lock;
    std::vector<std::string> probed;
    std::vector<std::string> promoted;
  };
  // The last row reports a held lock with nobody at the console, so its empty lists show that a
  // missing SID alone prevents both the probe and the promotion. Whatever the row, exactly one
  // Shutdown check must follow.
  const Case cases[] = {
      {"lock held", "S-1-5-21-7", GuiLockState::LockHeld, {"S-1-5-21-7"}, {"S-1-5-21-7"}},
      {"lock free", "S-1-5-21-7", GuiLockState::LockFree, {"S-1-5-21-7"}, {}},
      {"lock absent", "S-1-5-21-7", GuiLockState::LockAbsent, {"S-1-5-21-7"}, {}},
      {"probe failed", "S-1-5-21-7", GuiLockState::ProbeFailed, {"S-1-5-21-7"}, {}},
      {"nobody at the console", std::nullopt, GuiLockState::LockHeld, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    ClockSleeper sleeper{clock};
    ScriptedSteps script{clock};
    script.consoleSid = c.sid;
    script.lockState = c.lock;
    script.outcomes = {Clean{5, "S-1-5-21-7", {}}};
    boost::asio::io_context io{1};
    Watchdog watchdog{clock, sleeper, script.steps(), WatchdogTimings{}};
    testsupport::runToEnd(io, watchdog.shutdownProxyCleanup());
    EXPECT_EQ(script.probed, c.probed);
    EXPECT_EQ(script.promoted, c.promoted);
    using Check = ScriptedSteps::Check;
    EXPECT_EQ(script.checks, (std::vector<Check>{{CheckKind::Shutdown, 0s}}));
    // Fatal on purpose, since the next line indexes the first cleanup. Its mode is "direct"
    // because Clean was the first answer, with no confirmation before it.
    ASSERT_EQ(script.cleanups.size(), 1U);
    EXPECT_EQ(script.cleanups[0].mode, "direct");
  }
}

}  // namespace
}  // namespace tavrune::watchdog
