#include "pipe_probe/pipe_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_threads.h"
#include "fakes/memory_pipes.h"
#include "pipe_probe/frame.h"
#include "platform/process_info.h"
#include "platform/system.h"
#include "support/foreign_peer.h"
#include "unit/logging/log_text.h"

namespace tavrune::pipe_probe {
namespace {

using namespace std::chrono_literals;
using testing::MemoryPipes;
using Step = MemoryPipes::Step;

// Passed both to the pipes and to the probe, so the two ends recognize each other as the same
// process; 777 stands for a foreign one below.
constexpr std::uint32_t kPid = 4242;

std::string nameOf(std::uint64_t n) {
  return R"(\\.\pipe\TavrunePipeProbe_4242_)" + std::to_string(n);
}

// The error fields and timedOut keep their defaults, so comparing with this also shows that a
// success carries no error.
PipeProbeResult healthy(std::uint64_t n) {
  PipeProbeResult result;
  result.ok = result.listenerOk = result.clientConnectOk = result.roundtripOk = true;
  result.pipeName = nameOf(n);
  return result;
}

// Names pipe number 0, so it fits just the first probe made with a fixture's state. The ok and
// roundtripOk flags keep their defaults.
PipeProbeResult failed(bool listenerOk, bool clientConnectOk, std::string layer, std::string error,
                       bool timedOut = false) {
  PipeProbeResult result;
  result.listenerOk = listenerOk;
  result.clientConnectOk = clientConnectOk;
  result.timedOut = timedOut;
  result.errorLayer = std::move(layer);
  result.error = std::move(error);
  result.pipeName = nameOf(0);
  return result;
}

// Probes over in-memory pipes. The clock moves only through sleeps (the echo side's accept
// polling) or when a test moves it: the requester's budget never runs out by itself.
class PipeProbeTest : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT, when threads may still be stuck. Holds are released first,
  // then the clock is moved past the 1200 ms and 1500 ms limits so that waits on it can end;
  // joining before either could hang.
  void TearDown() override {
    pipes_.releaseHolds();
    clock_.advance(10s);
    threads_.joinAll();
  }

  PipeProbeDeps deps() { return {state_, pipes_, clock_, threads_, kPid}; }

  Result<PipeProbeResult> probe() { return runPipeProbe(deps()); }

  // A probe on another thread, whose requester is driven past its budget by moving the clock
  // until it answers.
  Result<PipeProbeResult> probeUntilBudgetRunsOut(const std::function<void()>& whenStuck) {
    // The probe needs a thread of its own because this one has to move the clock while the probe
    // waits.
    auto answer = std::async(std::launch::async, [this] { return probe(); });
    // Has to return before the clock moves; otherwise the budget could run out before the probe
    // reaches the point under test. An ASSERT that fails inside it leaves just the callback, so
    // the loop still brings the probe to an end.
    whenStuck();
    // The 1 ms is real time, giving the threads a chance to run; the advance is fake time, one
    // poll interval of the requester per round.
    while (answer.wait_for(1ms) != std::future_status::ready)
      clock_.advance(kRequesterPollInterval);
    return answer.get();
  }

  PipeProbeState state_;
  MemoryPipes pipes_{kPid};
  testing::FakeClock clock_{testing::FakeClock::Advance::SleepsOnly};
  testing::FakeThreads threads_;  // declared last: joins its threads before the rest goes
};

TEST_F(PipeProbeTest, AHealthyProbeEchoesThePayloadUnderAFreshNameEachTime) {
  const auto first = probe();
  ASSERT_TRUE(first.ok()) << first.error().fullText();
  EXPECT_EQ(*first, healthy(0));
  EXPECT_EQ(pipes_.serverReceived(), frameBytes(kProbePayload));
  // The worker waited for the echo thread, which closed the listener, and released the guard.
  EXPECT_FALSE(pipes_.nameHeld(nameOf(0)));
  // A guard left behind would turn the second probe into a busy answer.
  EXPECT_FALSE(state_.guardTaken());

  const auto second = probe();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, healthy(1));
  EXPECT_EQ(pipes_.createdNames(), (std::vector<std::string>{nameOf(0), nameOf(1)}));
  // Two threads per probe: the requester starts the worker, and the worker starts the echo thread.
  EXPECT_EQ(threads_.names(), (std::vector<std::string>{"pipe-probe", "pipe-probe-echo",
                                                        "pipe-probe", "pipe-probe-echo"}));
}

// One way to break the probe and the complete result expected from it. echoAwaited stays false
// where the probe fails before there is an echo thread, and for ClientName, where the worker
// leaves that thread to itself.
struct FailureCase {
  const char* name;
  std::function<void(MemoryPipes&)> arrange;
  PipeProbeResult expected;
  // The worker waited for its echo thread (which closes the listener) before it ended.
  bool echoAwaited = false;
};

class PipeProbeFailureTest : public PipeProbeTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PipeProbeFailureTest, ReportsTheFirstFailingLayer) {
  GetParam().arrange(pipes_);
  const auto result = probe();
  ASSERT_TRUE(result.ok()) << result.error().fullText();
  EXPECT_EQ(*result, GetParam().expected);
  EXPECT_FALSE(state_.guardTaken());
  // Without the wait, the echo thread may or may not have closed the listener by now, so the name
  // can be checked this early just for the awaited cases.
  if (GetParam().echoAwaited) {
    EXPECT_FALSE(pipes_.nameHeld(nameOf(0)));
  }
  threads_.joinAll();  // an echo thread left to end by itself ends at its accept deadline
  EXPECT_FALSE(pipes_.nameHeld(nameOf(0)));
}

const Error kFault{87, "The parameter is incorrect. (os error 87)", {}};
// Copies from kFault, which has to be defined first: globals of one source file are initialized in
// the order of their definitions.
const std::string kFaultText = kFault.text;

// The step is captured by value, because the returned function runs long after this call has
// ended.
std::function<void(MemoryPipes&)> failing(Step step) {
  return [step](MemoryPipes& pipes) { pipes.fail(step, kFault); };
}

std::function<void(MemoryPipes&)> replying(std::string bytes) {
  return [bytes](MemoryPipes& pipes) { pipes.replaceReplies(bytes); };
}

// Ordered by the probe's steps, so the flags turn true one by one: first listenerOk, once the
// listener is ready, then clientConnectOk, once the server is known to be this process. The
// replies separate two kinds of roundtrip failure: bytes that stop early are an io error, complete
// frames with other content a mismatch. HugeAnnouncedLength sends four bytes and no body yet
// expects a mismatch, so the length has to be compared before the body is read; reading on would
// fail to fill the buffer.
INSTANTIATE_TEST_SUITE_P(
    Layers, PipeProbeFailureTest,
    ::testing::Values(
        FailureCase{"ServerName", failing(Step::ServerName),
                    failed(false, false, "name", "ns name error: " + kFaultText)},
        FailureCase{"ListenerCreate", failing(Step::Create),
                    failed(false, false, "listener", "listener create error: " + kFaultText)},
        FailureCase{"NameCreatedFirstByAnotherProcess",
                    [](MemoryPipes& pipes) { pipes.occupy(nameOf(0)); },
                    failed(false, false, "listener",
                           "listener create error: Access is denied. (os error 5)")},
        FailureCase{"NonBlockingAccept", failing(Step::SetNonBlocking),
                    failed(false, false, "listener", "set_nonblocking error: " + kFaultText)},
        FailureCase{"ClientName", failing(Step::ClientName),
                    failed(true, false, "name", "client ns name error: " + kFaultText)},
        FailureCase{"ClientConnect", failing(Step::Connect),
                    failed(true, false, "connect", "client connect error: " + kFaultText), true},
        FailureCase{"ServerOfAnotherProcess", [](MemoryPipes& pipes) { pipes.serveAs(777); },
                    failed(true, false, "connect",
                           "client connect error: the pipe is served by another process (pid 777)"),
                    true},
        FailureCase{
            "ServerThatCannotBeIdentified", failing(Step::PeerId),
            failed(true, false, "connect",
                   "client connect error: the pipe's server cannot be identified: " + kFaultText),
            true},
        FailureCase{"FrameWrite", failing(Step::ClientWrite),
                    failed(true, true, "roundtrip", "roundtrip io error: " + kFaultText), true},
        FailureCase{"FrameRead", failing(Step::ClientRead),
                    failed(true, true, "roundtrip", "roundtrip io error: " + kFaultText), true},
        FailureCase{
            "EchoEndsInsideTheLength", replying(std::string("\x15\0", 2)),
            failed(true, true, "roundtrip", "roundtrip io error: failed to fill whole buffer"),
            true},
        FailureCase{
            "EchoEndsInsideTheBody", replying(frameBytes(kProbePayload).substr(0, 10)),
            failed(true, true, "roundtrip", "roundtrip io error: failed to fill whole buffer"),
            true},
        FailureCase{"ShorterFrame", replying(frameBytes("PELORIN-PIPE-PROBE-v")),
                    failed(true, true, "roundtrip", "payload mismatch"), true},
        FailureCase{"LongerFrame", replying(frameBytes(std::string(kProbePayload) + "1")),
                    failed(true, true, "roundtrip", "payload mismatch"), true},
        FailureCase{"SameLengthOtherBytes", replying(frameBytes("PELORIN-PIPE-PROBE-v2")),
                    failed(true, true, "roundtrip", "payload mismatch"), true},
        FailureCase{"HugeAnnouncedLength", replying("\xff\xff\xff\xff"),
                    failed(true, true, "roundtrip", "payload mismatch"), true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PipeProbeTest, AServerOfAnotherProcessIsSentNothing) {
  // The open itself succeeds here, and the mismatch shows in the server's process id. The single
  // time limit recorded is the one of that open, so neither a write nor a read was tried.
  pipes_.serveAs(777);
  const auto result = probe();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->errorLayer, "connect");
  EXPECT_EQ(pipes_.serverReceived(), "");
  EXPECT_EQ(pipes_.clientTimeLimits().size(), 1U) << "the client end did more than open";
}

TEST_F(PipeProbeTest, AStrangerThatConnectsFirstIsDroppedAndTheProbeStillSucceeds) {
  pipes_.strangerConnectsFirst(777);
  const auto first = probe();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, healthy(0));
  const auto second = probe();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, healthy(1));
  // One stranger per probe. The second probe shows that dropping the first one left neither the
  // guard nor a listener behind.
  EXPECT_EQ(pipes_.strangersDropped(), 2U);
  EXPECT_EQ(pipes_.strangersReceived(), "");
  EXPECT_EQ(pipes_.serverReceived(), frameBytes(kProbePayload) + frameBytes(kProbePayload));
}

TEST_F(PipeProbeTest, TheClientEndsWaitsEndAtTheWorkersDeadline) {
  const auto result = probe();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, healthy(0));
  // The open, the frame's two writes and its two reads, each given the time left; the clock did
  // not move meanwhile.
  EXPECT_EQ(pipes_.clientTimeLimits(),
            std::vector<std::chrono::nanoseconds>(5, std::chrono::nanoseconds(kWorkerDeadline)));
}

TEST_F(PipeProbeTest, AnEchoThatNeverAnswersTimesOutAndKeepsLaterProbesOut) {
  pipes_.holdServerReads();
  // Both threads are known to be stuck before time moves: the echo thread in its held read, and
  // the worker in the read of the reply.
  const auto result = probeUntilBudgetRunsOut([this] {
    ASSERT_TRUE(pipes_.waitForHeldServerRead());
    ASSERT_TRUE(pipes_.waitForWaitingClientRead());
  });
  ASSERT_TRUE(result.ok());
  // The flags recorded before the hang are kept: the connection had succeeded, so the failure is
  // put down to the timeout layer and not to an earlier one.
  EXPECT_EQ(*result,
            failed(true, true, "timeout", "probe exceeded 1500ms budget", /*timedOut=*/true));
  // A lower bound, because the clock moves in whole poll intervals and may have gone past the
  // budget by the time the answer is seen.
  EXPECT_GE(clock_.elapsed(), 1500ms);

  // The worker is still stuck in its read and holds the guard. (Driven like the first, so that a
  // probe that did run would answer too.)
  const auto meanwhile = probeUntilBudgetRunsOut([] {});
  ASSERT_TRUE(meanwhile.ok());
  EXPECT_EQ(*meanwhile, busyResult());
  EXPECT_TRUE(state_.guardTaken());
  EXPECT_EQ(threads_.launches(), 2U);  // a busy probe starts nothing

  // Once the echo thread can read again both threads come to their end, and the worker releases
  // the guard as it does. Joining without this release would wait on a held read.
  pipes_.releaseHolds();
  threads_.joinAll();
  EXPECT_FALSE(state_.guardTaken());
  EXPECT_FALSE(pipes_.nameHeld(nameOf(0)));
  const auto next = probe();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, healthy(1));  // the busy answer used no number
}

// The budget runs out after the worker has recorded a read failure. The answer gets timedOut set,
// but layer and error stay those of the read, since the timeout must not hide the actual cause.
TEST_F(PipeProbeTest, AFailureBeforeTheBudgetRanOutStaysTheReportedOne) {
  pipes_.fail(Step::ClientRead, kFault);
  pipes_.holdClientCloses();  // the worker gets stuck in its cleanup, after its record
  const auto result =
      probeUntilBudgetRunsOut([this] { ASSERT_TRUE(pipes_.waitForHeldClientClose()); });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, failed(true, true, "roundtrip", "roundtrip io error: " + kFaultText,
                            /*timedOut=*/true));
}

TEST_F(PipeProbeTest, AfterAClientNameFailureTheEchoThreadIsLeftToEndByItself) {
  pipes_.fail(Step::ClientName, kFault);
  // Keeps the echo thread inside accept, so that it still holds the listener when the checks run
  // instead of depending on timing.
  pipes_.holdAccepts();
  // Called directly, without moving the clock: a worker that waited for the held echo thread would
  // keep this call from returning.
  const auto result = probe();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, failed(true, false, "name", "client ns name error: " + kFaultText));
  ASSERT_TRUE(pipes_.waitForHeldAccept());
  EXPECT_TRUE(pipes_.nameHeld(nameOf(0)));  // the echo thread still holds the listener
  EXPECT_FALSE(state_.guardTaken());
  pipes_.releaseHolds();
  threads_.joinAll();
  EXPECT_FALSE(pipes_.nameHeld(nameOf(0)));
}

// The counterpart of the test above: after a failed connect the worker does wait for the echo
// thread. With accept held it cannot finish, so the requester runs out of budget, the answer
// carries timedOut beside the connect error, and the guard stays taken until the threads are
// released and joined.
TEST_F(PipeProbeTest, AfterAConnectFailureTheWorkerWaitsForTheEchoThread) {
  pipes_.fail(Step::Connect, kFault);
  pipes_.holdAccepts();
  const auto result = probeUntilBudgetRunsOut([this] { ASSERT_TRUE(pipes_.waitForHeldAccept()); });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, failed(true, false, "connect", "client connect error: " + kFaultText,
                            /*timedOut=*/true));
  EXPECT_TRUE(state_.guardTaken());
  pipes_.releaseHolds();
  threads_.joinAll();
  EXPECT_FALSE(state_.guardTaken());
}

TEST_F(PipeProbeTest, ABusyAnswerStartsNothingAndUsesNoNumber) {
  // Taken by hand to play the other probe; the probe under test must neither get it nor release
  // it.
  ASSERT_TRUE(state_.tryTakeGuard());  // another probe runs
  const auto busy = probe();
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(*busy, busyResult());
  EXPECT_EQ(threads_.attempts(), 0U);
  EXPECT_TRUE(pipes_.createdNames().empty());
  EXPECT_TRUE(state_.guardTaken());  // still the other probe's

  state_.releaseGuard();
  const auto next = probe();
  ASSERT_TRUE(next.ok());
  // Number 0 is still free, so the guard is tried before a number is drawn.
  EXPECT_EQ(*next, healthy(0));
}

TEST_F(PipeProbeTest, AWorkerThatCannotStartGivesNoResultAndReleasesTheGuard) {
  // Fails a single launch, so that the next probe can show that the state is usable again.
  threads_.failLaunches(testing::FakeThreads::resourceExhausted(), 1);
  const auto result = probe();
  // Without a worker there is no record to answer with, so this is an error and not a
  // PipeProbeResult with an error layer.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().fullText(),
            "starting the pipe probe worker failed: Resource temporarily unavailable (os error "
            "11)");
  EXPECT_FALSE(state_.guardTaken());
  EXPECT_TRUE(pipes_.createdNames().empty());

  const auto next = probe();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, healthy(1));  // the probe without a result had drawn its number
}

TEST_F(PipeProbeTest, AnEchoThreadThatCannotStartEndsTheWorkerWithoutARecord) {
  // Refused by name: the worker itself has to start and get as far as launching the echo thread.
  threads_.refuse("pipe-probe-echo");
  const auto result = probe();
  ASSERT_TRUE(result.ok());
  // The listener was ready, and nothing was recorded after that: layer and error keep their
  // defaults, so a caller sees a result that is not ok and has no reason given.
  PipeProbeResult expected;
  expected.listenerOk = true;
  expected.pipeName = nameOf(0);
  EXPECT_EQ(*result, expected);
  EXPECT_FALSE(pipes_.nameHeld(nameOf(0)));  // closed by the worker
  EXPECT_FALSE(state_.guardTaken());
  EXPECT_EQ(threads_.names(), std::vector<std::string>{"pipe-probe"});
}

TEST_F(PipeProbeTest, AnAbnormalEndOfTheWorkerKeepsWhatItHadRecorded) {
  // Throws instead of returning an error. The exception must not escape the worker's thread, and
  // the guard has to be released on this path too.
  pipes_.throwOn(Step::Connect);
  const auto result = probe();
  ASSERT_TRUE(result.ok());
  PipeProbeResult expected;
  expected.listenerOk = true;
  expected.pipeName = nameOf(0);
  EXPECT_EQ(*result, expected);
  EXPECT_FALSE(state_.guardTaken());
}

// 8 requesters with 5 rounds give 40 answers, a mix of healthy and busy that depends on timing.
// What must hold for any mix is that no name is used twice and that the numbers have no gaps.
TEST_F(PipeProbeTest, ConcurrentRequestersGetOneProbeEachOrBusyAndNoNumberIsLost) {
  constexpr int kRequesters = 8;
  constexpr int kRounds = 5;
  std::vector<std::future<std::vector<PipeProbeResult>>> requesters;
  for (int i = 0; i < kRequesters; ++i) {
    requesters.push_back(std::async(std::launch::async, [this] {
      std::vector<PipeProbeResult> results;
      for (int round = 0; round < kRounds; ++round) {
        auto result = probe();
        // A probe without a result is left out here, so it shows later as a count below 40.
        if (result) results.push_back(*result);
      }
      return results;
    }));
  }
  std::set<std::string> names;
  std::size_t answers = 0;
  for (auto& requester : requesters) {
    for (const PipeProbeResult& result : requester.get()) {
      ++answers;
      if (result == busyResult()) continue;
      ASSERT_TRUE(result.ok) << result.error.value_or("");
      EXPECT_TRUE(names.insert(result.pipeName).second) << "twice: " << result.pipeName;
    }
  }
  EXPECT_EQ(answers, static_cast<std::size_t>(kRequesters * kRounds));
  // Guards the loop below, which would pass without checking anything if each answer had been
  // busy.
  ASSERT_FALSE(names.empty());
  // The probes that ran drew 0, 1, ... without a gap.
  for (std::size_t n = 0; n < names.size(); ++n) {
    // The names are distinct, so finding 0 to size - 1 among them accounts for the whole set: 12
    // probes that ran must have used exactly 0 to 11.
    EXPECT_EQ(names.count(nameOf(n)), 1U) << "no probe " << n;
  }
}

}  // namespace
}  // namespace tavrune::pipe_probe

namespace tavrune::pipe_probe {
namespace {

// The system's pipes, except that listeners are made under "{name}_own": the probe's client end
// then reaches whoever listens on the name itself.
class RedirectedListeners final : public platform::PipeServices {
 public:
  // Not redirected: the probe still reports and opens the plain name, and just createListener
  // departs from it.
  std::string fullName(std::string_view name) const override { return system_.fullName(name); }
  Status checkServerName(std::string_view fullName) const override {
    return system_.checkServerName(fullName);
  }
  Status checkClientName(std::string_view fullName) const override {
    return system_.checkClientName(fullName);
  }
  Result<std::unique_ptr<platform::PipeListener>> createListener(
      std::string_view fullName) override {
    // The suffix keeps the probe's own listener from colliding with the foreign one, which already
    // holds the plain name. Creating it there would fail in the listener layer, and the check of
    // the server's process would not be reached.
    return system_.createListener(std::string(fullName) + "_own");
  }
  Result<std::unique_ptr<platform::PipeStream>> openClient(
      std::string_view fullName, std::chrono::nanoseconds timeLimit) override {
    return system_.openClient(fullName, timeLimit);
  }

 private:
  platform::PipeServices& system_ = platform::realSystem().pipes;
};

// Over the operating system's pipes: a listener of another process at the name the probe opens
// fails the probe and gets not a byte.
TEST(PipeProbeOverSystemPipes, AListenerOfAnotherProcessIsSentNothing) {
  const std::uint32_t pid = platform::currentProcessId();
  // Number 0, because the fresh state below draws that one first. The peer must be listening
  // before the probe starts, or the client end would find nobody at the name.
  auto squatter = testsupport::ForeignPeer::listenOn(probePipeName(pid, 0));
  ASSERT_TRUE(squatter.ready());
  PipeProbeState state;
  RedirectedListeners pipes;
  // No client reaches the probe's own listener, so the echo thread polls until its accept
  // deadline. These sleeps cost fake time alone and end at 1200 ms, within the requester's 1500 ms
  // budget, so the result is not marked as timed out.
  testing::FakeClock clock{testing::FakeClock::Advance::SleepsOnly};
  testing::FakeThreads threads;

  const auto result = runPipeProbe({state, pipes, clock, threads, pid});
  ASSERT_TRUE(result.ok()) << result.error().fullText();
  // clientConnectOk stays at its default although the open reached a listener: a connection counts
  // once the server has proved to be this process.
  PipeProbeResult expected;
  expected.listenerOk = true;
  expected.errorLayer = "connect";
  expected.error = "client connect error: the pipe is served by another process (pid " +
                   std::to_string(squatter.pid()) + ")";
  expected.pipeName = pipes.fullName(probePipeName(pid, 0));
  EXPECT_EQ(*result, expected);
  threads.joinAll();
  const auto squatterEnd = squatter.end(std::chrono::seconds(10));
  ASSERT_TRUE(squatterEnd);
  EXPECT_EQ(squatterEnd->received, "");
  // An orderly end beside the empty data shows that the foreign listener did get a connection,
  // which was then closed without a byte sent.
  EXPECT_TRUE(squatterEnd->orderly);
}

// The start-up probe, told in a helper.log on a fake file system.
const std::string kLogPath = "/pd/Tavrune/helper.log";

class PipeProbeStartupTest : public ::testing::Test {
 protected:
  void run() { runStartupPipeProbe(log_, {state_, pipes_, probeClock_, threads_, 31}); }
  std::vector<std::string> lines() const { return testing::messagesIn(fs_, kLogPath); }

  testing::FakeFileSystem fs_;
  testing::FakeEnvironment env_{"ProgramData", "/pd"};
  testing::FakeClock logClock_;
  logging::HelperLog log_{logClock_, fs_, env_, "Tavrune"};
  PipeProbeState state_;
  MemoryPipes pipes_{31};
  testing::FakeClock probeClock_{testing::FakeClock::Advance::SleepsOnly};
  testing::FakeThreads threads_;
};

TEST_F(PipeProbeStartupTest, WritesTheBeginLineThenTheResultAsJson) {
  run();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[startup-pipe-probe] begin",
                         R"([startup-pipe-probe] result {"ok":true,"listener_ok":true,)"
                         R"("client_connect_ok":true,"roundtrip_ok":true,"timed_out":false,)"
                         R"("error_layer":null,"error":null,)"
                         R"("pipe_name":"\\\\.\\pipe\\TavrunePipeProbe_31_0"})"}));
}

TEST_F(PipeProbeStartupTest, WritesABusyResultWhileAnotherProbeRuns) {
  ASSERT_TRUE(state_.tryTakeGuard());
  run();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[startup-pipe-probe] begin",
                         R"([startup-pipe-probe] result {"ok":false,"listener_ok":false,)"
                         R"("client_connect_ok":false,"roundtrip_ok":false,"timed_out":false,)"
                         R"("error_layer":"busy","error":"another pipe probe is still running",)"
                         R"("pipe_name":""})"}));
}

TEST_F(PipeProbeStartupTest, AProbeWithoutAResultWritesOnlyTheBeginLine) {
  threads_.failLaunches(testing::FakeThreads::resourceExhausted(), 1);
  run();
  EXPECT_EQ(lines(), std::vector<std::string>{"[startup-pipe-probe] begin"});
}

TEST_F(PipeProbeStartupTest, AResultWithoutJsonWritesTheSerializeFailure) {
  pipes_.fail(MemoryPipes::Step::Create, Error{5, "denied \xff (os error 5)", {}});
  run();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[startup-pipe-probe] begin",
                         R"([startup-pipe-probe] result {"error":"probe serialize failed"})"}));
}

}  // namespace
}  // namespace tavrune::pipe_probe
