// POST /owner-start and POST /owner-stop end to end: real owner processes (helperctl sessions)
// and real test cores against the native service.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/processes.h"
#include "process/core_routes.h"
#include "process/owner_process.h"
#include "process/service_fixture.h"
#include "support/built_programs.h"
#include "support/process_start_time.h"

namespace tavrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The trailing space belongs to the prefix, so the JSON text starts right behind it.
constexpr std::string_view kDecisionPrefix = "[ipc-out] [w4b-owner] ";

// Asks the running service for its epoch; 0 stands for a ping that got no answer. Tests call it
// again after each restart, because the expected answers are built from the current value.
std::uint64_t bootEpoch() {
  const auto ping = httpGet(kPort, "/ping");
  if (!ping) return 0;
  return std::stoull(ping->headers.at("x-pelorin-helper-boot-epoch"));
}

// The argument ends in a backslash and the letter n, two characters and not a line break: for the
// tag x it is err:x\n. A real line break would split the command, since an owner session reads one
// command per line. The tag makes the argument unique, which lets the tests find their own cores
// in the process list.
std::string coreArg(const std::string& tag) {
  return "err:" + tag + "\\n";
}

// No line gives a null value and unreadable text gives a discarded one, without an exception.
// Neither equals an expected object, so the comparison in the test fails in both cases.
json parsed(const std::optional<std::string>& line) {
  return line ? json::parse(*line, nullptr, false) : json();
}

// Whether every object in `value` has its members in ascending byte order of their names.
bool keysInByteOrder(const nlohmann::ordered_json& value) {
  // The ordered JSON type is essential here: it keeps the members as they stood in the text,
  // whereas the plain type sorts them and would pass whatever was written.
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      // The flag is needed because an empty previous name cannot stand for "no member yet": a
      // first member named "" would be compared with it and fail. With members a, c, b the check
      // fails at b, since "c" < "b" is false.
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (!keysInByteOrder(member)) return false;
    }
  }
  if (value.is_array()) {
    for (const auto& member : value)
      if (!keysInByteOrder(member)) return false;
  }
  return true;
}

// The decision lines among `lines` (one line per element), each parsed as JSON in its order.
std::vector<nlohmann::ordered_json> decisionLines(const std::string& text) {
  std::vector<nlohmann::ordered_json> found;
  std::size_t pos = 0;
  while ((pos = text.find(kDecisionPrefix, pos)) != std::string::npos) {
    const std::size_t start = pos + kDecisionPrefix.size();
    const std::size_t end = text.find('\n', start);
    // On a last line without a line break, end is npos. The length npos - start is then at least
    // what remains, and substr stops at the end of the text. Text that does not parse becomes a
    // discarded value, which callers have to check for.
    found.push_back(nlohmann::ordered_json::parse(text.substr(start, end - start), nullptr, false));
    // Going on from behind the prefix makes sure that each round advances, even when the JSON
    // could not be parsed.
    pos = start;
  }
  return found;
}

// Runs each test against a service of its own. epoch_ is the epoch of the service now running and
// goes into every expected answer, so a test that restarts the service must read it again. tags_
// remembers which cores the test may have left behind.
class OwnerRoutes : public ServiceTest {
 protected:
  void SetUp() override {
    startService();
    epoch_ = bootEpoch();
  }

  void TearDown() override {
    // Owner processes are locals of the test body and have ended by now, so a live owner no longer
    // stands in the way of /stop. The port is tried first because a test may have left the service
    // down.
    if (service_ && portAnswers(kPort)) (void)post("/stop");
    stopService();
    // A core can outlive the service, so those still found by their argument are killed here,
    // after the service can no longer start another.
    for (const auto& tag : tags_)
      for (const int pid : pidsWithArgument(coreArg(tag)))
        ::kill(pid, SIGKILL);
  }

  // A new tag for a core's argument; its cores are killed at the end of the test.
  std::string tag(const char* what) { return tags_.emplace_back(uniqueTag(what)); }

  // Sends the command through the owner's session, so the request comes from that live process and
  // not from the test. The words are joined by tabs, so none of them may hold a tab or a line
  // break. The stale core, when given, travels as a last word of JSON on the same line.
  static json ownerStart(OwnerProcess& owner, const std::string& session, std::uint64_t generation,
                         const std::string& arg,
                         const std::string& path = tavrune::testsupport::kTestcoreBinary,
                         const std::optional<json>& staleCore = std::nullopt) {
    std::vector<std::string> words = {"owner-start", session, std::to_string(generation), path,
                                      arg};
    if (staleCore) words.push_back(staleCore->dump());
    return parsed(owner.run(words));
  }

  // Without a core the stop concerns what the service itself holds; with one it names a core by
  // path, pid and start time, as needed after a restart.
  static json ownerStop(OwnerProcess& owner, const std::string& session, std::uint64_t generation,
                        const std::optional<json>& core = std::nullopt) {
    std::vector<std::string> words = {"owner-stop", session, std::to_string(generation)};
    if (core) words.push_back(core->dump());
    return parsed(owner.run(words));
  }

  // The whole body, to be compared as one object: an extra member in the answer fails the test
  // just as a missing one does.
  json statusOnly(std::string_view status) const {
    return json{{"helperBootEpoch", epoch_}, {"status", status}};
  }
  // The full answer to a successful start. The core is normally taken from the process list by
  // runningCore, so the answer is held against what runs and not against itself.
  json started(const json& core, bool idempotent, const std::string& session) const {
    return json{{"core", core},
                {"helperBootEpoch", epoch_},
                {"idempotent", idempotent},
                {"sessionId", session},
                {"status", "started"}};
  }

  // The one running core with `arg`, as the service names it.
  static json runningCore(const std::string& arg) {
    const auto pids = pidsWithArgument(arg);
    // None or several cores give a null value, which callers detect with is_object. Put into
    // started(), it equals no answer that names a core.
    if (pids.size() != 1) return json();
    // The path has its symbolic links resolved. Pid and start time belong together, since a pid
    // alone can be given to a later process. A process that ends between the two lookups gets
    // start time 0.
    return json{{"canonicalPath", fs::canonical(tavrune::testsupport::kTestcoreBinary).string()},
                {"pid", pids[0]},
                {"startTime", testsupport::processStartTime(pids[0]).value_or(0)}};
  }

  std::vector<std::string> tags_;
  std::uint64_t epoch_ = 0;
};

TEST_F(OwnerRoutes, AnOwnerStartsItsCoreAndTheSameRequestAgainIsIdempotent) {
  OwnerProcess owner;
  ASSERT_TRUE(owner.started());
  const std::string arg = coreArg(tag("first"));
  const json first = ownerStart(owner, "session-one", 1, arg);
  const json core = runningCore(arg);
  ASSERT_TRUE(core.is_object()) << "no single core runs with the argument";
  EXPECT_EQ(first, started(core, false, "session-one"));

  // Repeating session, generation and argument must return the same core with idempotent set; the
  // pid compared next shows that it was not quietly restarted.
  EXPECT_EQ(ownerStart(owner, "session-one", 1, arg), started(core, true, "session-one"));
  EXPECT_EQ(pidsWithArgument(arg), std::vector<int>{core["pid"].get<int>()}) << "a new process";
}

// Another process that names a live owner's identity speaks for nobody: both routes refuse it,
// and the owner's core and record stay as they were, so that the owner itself still stops it.
TEST_F(OwnerRoutes, AnotherProcessNamingTheOwnersIdentityIsRefusedOnBothRoutes) {
  OwnerProcess owner;
  ASSERT_TRUE(owner.started());
  const auto identity = owner.identity();
  ASSERT_TRUE(identity.has_value());
  const std::string arg = coreArg(tag("owned"));
  ASSERT_EQ(ownerStart(owner, "session-one", 1, arg)["status"], "started");
  const json core = runningCore(arg);
  ASSERT_TRUE(core.is_object());

  // This test process is the other one: it sends the owner's pid and start time as its own.
  const json asOwner = {{"sessionId", "session-one"},
                        {"ownerPid", (*identity)["pid"]},
                        {"ownerStartTime", (*identity)["startTime"]},
                        {"ownerGeneration", 2},
                        {"expectedHelperBootEpoch", epoch_}};
  // The stop carries generation 2, higher than the owner's 1, so the refusal cannot be put down to
  // an outdated generation.
  const auto stop = post("/owner-stop", asOwner.dump());
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(
      json::parse(stop->body),
      (json{{"helperBootEpoch", epoch_}, {"reason", "requesterNotPeer"}, {"status", "failed"}}));
  json replace = asOwner;
  replace["path"] = tavrune::testsupport::kTestcoreBinary;
  replace["arg"] = coreArg(tag("intruder"));
  const auto start = post("/owner-start", replace.dump());
  ASSERT_TRUE(start.has_value());
  // The status is failedSlotOccupied because the owner's core is running; the same reason comes
  // with failedSlotEmpty when no core is held. The digest is empty, unlike in a hashMismatch
  // answer, which reports the one found.
  EXPECT_EQ(json::parse(start->body), (json{{"actualSha256", ""},
                                            {"helperBootEpoch", epoch_},
                                            {"reason", "requesterNotPeer"},
                                            {"status", "failedSlotOccupied"}}));
  EXPECT_EQ(pidsWithArgument(replace["arg"].get<std::string>()), std::vector<int>{});
  EXPECT_EQ(runningCore(arg), core);

  const std::string ring = httpGet(kPort, "/logs")->body;
  int refusals = 0;
  for (const auto& line : decisionLines(ring)) {
    // The ring may hold other decisions as well, so only the peer refusals are counted. One for
    // the stop and one for the start make the 2 expected below.
    if (line["decision"] != "PeerRefusal") continue;
    ++refusals;
    EXPECT_EQ(line["reason"], "requesterNotPeer");
    EXPECT_EQ(line["slot"], (json{{"state", "notExamined"}}));
  }
  EXPECT_EQ(refusals, 2);

  // Generation 2 was neither recorded nor retired: the owner's own generation-1 requests go on.
  EXPECT_EQ(ownerStart(owner, "session-one", 1, arg), started(core, true, "session-one"));
  EXPECT_EQ(ownerStop(owner, "session-one", 1), statusOnly("stopped"));
  EXPECT_EQ(pidsWithArgument(arg), std::vector<int>{});
}

TEST_F(OwnerRoutes, OutOfDateGenerationsAreRejectedAndAHigherOneTakesOver) {
  OwnerProcess owner;
  const std::string second = coreArg(tag("generation-2"));
  const json rejected = {
      {"helperBootEpoch", epoch_}, {"reason", nullptr}, {"status", "staleRejected"}};
  // Generation 0 is rejected even though nothing has been started yet, so 1 is the lowest an owner
  // can use.
  EXPECT_EQ(ownerStart(owner, "s", 0, coreArg(tag("generation-0"))), rejected);
  ASSERT_EQ(ownerStart(owner, "s", 2, second)["status"], "started");
  const json core = runningCore(second);

  // With 2 recorded, 1 is too low and gets a null reason. The request after it has the right
  // number but another session, and that case has a reason of its own.
  EXPECT_EQ(ownerStart(owner, "s", 1, coreArg(tag("generation-1"))), rejected);
  EXPECT_EQ(ownerStart(owner, "other-session", 2, second),
            (json{{"helperBootEpoch", epoch_},
                  {"reason", "sameGenerationDifferentSession"},
                  {"status", "staleRejected"}}));
  EXPECT_EQ(runningCore(second), core) << "a refusal changed the core";

  const std::string third = coreArg(tag("generation-3"));
  // Generation 3 is above the recorded 2, so the same owner replaces its own core. The answer says
  // idempotent false because a new process was started.
  const json takeover = ownerStart(owner, "s", 3, third);
  EXPECT_EQ(takeover, started(runningCore(third), false, "s"));
  EXPECT_TRUE(pidsWithArgument(second).empty()) << "the replaced core still runs";
}

TEST_F(OwnerRoutes, AnotherLiveOwnerIsBusyAndTakesOverOnceTheOwnerHasEnded) {
  OwnerProcess first;
  OwnerProcess second;
  const std::string firstArg = coreArg(tag("first-owner"));
  ASSERT_EQ(ownerStart(first, "a", 1, firstArg)["status"], "started");
  EXPECT_EQ(ownerStart(second, "b", 1, coreArg(tag("refused"))), statusOnly("busy"));

  // end also reaps the process, so its pid no longer names even a zombie when the second owner
  // asks again.
  ASSERT_TRUE(first.end());
  const std::string secondArg = coreArg(tag("second-owner"));
  {
    // The answer is stored first because the order in which a call's arguments are evaluated is
    // not fixed: inside one EXPECT_EQ, runningCore could look before the new core exists. The same
    // request was refused as busy above, so that refusal did not use up generation 1.
    const json answer = ownerStart(second, "b", 1, secondArg);
    EXPECT_EQ(answer, started(runningCore(secondArg), false, "b"));
  }
  EXPECT_TRUE(pidsWithArgument(firstArg).empty());
}

TEST_F(OwnerRoutes, ACoreStartedWithoutAnOwnerIsReplaced) {
  const std::string v1Arg = coreArg(tag("v1"));
  // An empty body is how this route reports success. The wait on the next line gives the core time
  // to show up in the process list, so that its later absence means it was replaced.
  ASSERT_EQ(start(tavrune::testsupport::kTestcoreBinary, v1Arg)->body, "");
  ASSERT_TRUE(eventually([&] { return pidsWithArgument(v1Arg).size() == 1; }));
  OwnerProcess owner;
  const std::string arg = coreArg(tag("owned"));
  {
    const json answer = ownerStart(owner, "s", 1, arg);
    EXPECT_EQ(answer, started(runningCore(arg), false, "s"));
  }
  EXPECT_TRUE(pidsWithArgument(v1Arg).empty());
  // The v1 routes give way to the live owner now.
  EXPECT_EQ(post("/stop")->body,
            "helper: core slot is owned by another instance (W4-B owner protocol); refusing v1 "
            "request");
}

TEST_F(OwnerRoutes, RequestsRefusedBeforeTheSlotChangeNothing) {
  json ended;
  {
    OwnerProcess gone;
    ended = gone.identity().value_or(json());
    ASSERT_TRUE(gone.end());
  }
  ASSERT_TRUE(ended.is_object());
  const json body = {{"path", tavrune::testsupport::kTestcoreBinary},
                     {"arg", coreArg(tag("dead requester"))},
                     {"sessionId", "s"},
                     {"ownerPid", ended["pid"]},
                     {"ownerStartTime", ended["startTime"]},
                     {"ownerGeneration", 1},
                     {"expectedHelperBootEpoch", epoch_}};
  // Sent by this test process in the name of an ended one: no process at the other end of the
  // connection is the one named.
  const auto answer = post("/owner-start", body.dump());
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->body), (json{{"actualSha256", ""},
                                             {"helperBootEpoch", epoch_},
                                             {"reason", "requesterNotPeer"},
                                             {"status", "failedSlotEmpty"}}));

  OwnerProcess owner;
  EXPECT_EQ(ownerStart(owner, "s", 1, "", "/usr/bin/true"),
            (json{{"actualSha256", sha256sumOf("/usr/bin/true")},
                  {"helperBootEpoch", epoch_},
                  {"reason", "hashMismatch"},
                  {"status", "failedSlotEmpty"}}));
  EXPECT_EQ(ownerStart(owner, "s", 1, "", "/nonexistent/core")["reason"], "hashIoError");

  OwnerProcess wrongEpoch({"HELPERCTL_EPOCH=" + std::to_string(epoch_ + 1)});
  EXPECT_EQ(ownerStart(wrongEpoch, "s", 1, coreArg(tag("wrong epoch"))),
            statusOnly("epochMismatch"));
  // Nothing was recorded for these requests: generation 1 is still good for both owners.
  EXPECT_EQ(ownerStop(wrongEpoch, "s", 1), statusOnly("epochMismatch"));
  const std::string arg = coreArg(tag("after refusals"));
  EXPECT_EQ(ownerStart(owner, "s", 1, arg)["status"], "started");
}

TEST_F(OwnerRoutes, OwnerStopEndsOnlyTheOwnersCoreAndRetiresItsGeneration) {
  OwnerProcess owner;
  OwnerProcess stranger;
  // A stop with nothing running still uses up its generation.
  EXPECT_EQ(ownerStop(owner, "s", 1), statusOnly("notRunning"));
  // notRunning retired generation 1: the owner starts with 2.
  const std::string arg = coreArg(tag("owned"));
  ASSERT_EQ(ownerStart(owner, "s", 2, arg)["status"], "started");

  // Generation 9 is higher than the owner's 2, yet it gives a stranger no hold on the core: for a
  // stop, the owner counts before the number.
  EXPECT_EQ(ownerStop(stranger, "x", 9), statusOnly("mismatch"));
  EXPECT_EQ(pidsWithArgument(arg).size(), 1U) << "a stranger's stop ended the core";
  OwnerProcess wrongEpoch({"HELPERCTL_EPOCH=" + std::to_string(epoch_ + 1)});
  // Session and generation are the right ones here, so only the epoch can be the cause of the
  // refusal.
  EXPECT_EQ(ownerStop(wrongEpoch, "s", 2), statusOnly("epochMismatch"));

  EXPECT_EQ(ownerStop(owner, "s", 2), statusOnly("stopped"));
  EXPECT_TRUE(pidsWithArgument(arg).empty());
  const json rejected = {
      {"helperBootEpoch", epoch_}, {"reason", nullptr}, {"status", "staleRejected"}};
  // The stop retired generation 2, so the same number cannot bring the core back; 3 can.
  EXPECT_EQ(ownerStart(owner, "s", 2, coreArg(tag("retired"))), rejected);
  const std::string next = coreArg(tag("next generation"));
  {
    const json answer = ownerStart(owner, "s", 3, next);
    EXPECT_EQ(answer, started(runningCore(next), false, "s"));
  }
}

TEST_F(OwnerRoutes, ACoreLeftByAnEarlierRunIsReclaimedOrRemovedAsAStaleCore) {
  OwnerProcess owner;
  const std::string firstTag = tag("left running");
  const std::string firstArg = coreArg(firstTag);
  // The core is kept as the service itself described it, because this value is handed back after
  // the restart.
  const json first = ownerStart(owner, "s", 1, firstArg)["core"];
  ASSERT_TRUE(first.is_object());
  // A core that writes to its standard error after the service has gone ends of SIGPIPE: stop
  // the service only once the core has written its line.
  ASSERT_TRUE(eventually([&] { return logsHoldLine(firstTag); }));
  stopService();  // the core outlives the service
  ASSERT_EQ(pidsWithArgument(firstArg).size(), 1U);
  startService();
  // The expected answers below need the new service's epoch; the old value would make them fail.
  epoch_ = bootEpoch();

  // Owner-stop names it: it is proven admitted and ended.
  EXPECT_EQ(ownerStop(owner, "s", 1, first),
            (json{{"helperBootEpoch", epoch_}, {"reason", "reclaimed"}, {"status", "reclaimed"}}));
  EXPECT_TRUE(pidsWithArgument(firstArg).empty());
  // The same stop again finds no such process and reports notFound. It is not rejected as stale,
  // although generation 1 was used just before.
  EXPECT_EQ(ownerStop(owner, "s", 1, first),
            (json{{"helperBootEpoch", epoch_}, {"reason", "notFound"}, {"status", "notRunning"}}));

  // Owner-start names one as its stale core: it is ended before the new core starts.
  const std::string secondTag = tag("second left running");
  const std::string secondArg = coreArg(secondTag);
  // Uses generation 2 because the stops above already used 1 in this run of the service.
  const json second = ownerStart(owner, "s", 2, secondArg)["core"];
  ASSERT_TRUE(eventually([&] { return logsHoldLine(secondTag); }));
  stopService();
  ASSERT_EQ(pidsWithArgument(secondArg).size(), 1U);
  startService();
  epoch_ = bootEpoch();
  const std::string thirdArg = coreArg(tag("after the stale core"));
  {
    const json answer =
        ownerStart(owner, "s", 3, thirdArg, tavrune::testsupport::kTestcoreBinary, second);
    EXPECT_EQ(answer, started(runningCore(thirdArg), false, "s"));
  }
  EXPECT_TRUE(pidsWithArgument(secondArg).empty());
}

TEST_F(OwnerRoutes, AStaleCoreThatIsAnotherProgramIsLeftRunning) {
  // Another program, named as if it were a core.
  const std::string marker = tag("not a core");
  OwnerProcess other;  // helperctl itself is not the admitted core
  const json identity = other.identity().value_or(json());
  ASSERT_TRUE(identity.is_object());
  // Path, pid and start time all truly belong to a running process, so the refusal has to come
  // from what the program is and not from a wrong identity.
  const json stale = {
      {"canonicalPath", fs::canonical(tavrune::testsupport::kHelperctlBinary).string()},
      {"pid", identity["pid"]},
      {"startTime", identity["startTime"]}};
  OwnerProcess owner;
  EXPECT_EQ(
      ownerStart(owner, "s", 1, coreArg(marker), tavrune::testsupport::kTestcoreBinary, stale),
      (json{{"error", nullptr},
            {"helperBootEpoch", epoch_},
            {"reason", "notOurCore"},
            {"status", "failedSlotOccupied"}}));
  EXPECT_TRUE(testsupport::processStartTime(other.pid()).has_value())
      << "the other program was ended";
  // The failed removal also stops the start: no new core may run beside a process that could not
  // be cleared.
  EXPECT_TRUE(pidsWithArgument(coreArg(marker)).empty());
}

TEST_F(OwnerRoutes, DecisionLinesReachTheLogFileAndTheRingAsSortedJson) {
  OwnerProcess owner;
  OwnerProcess other;
  ASSERT_EQ(ownerStart(owner, "session-owner-1", 4, coreArg(tag("owner")))["status"], "started");
  // The busy answer is the one decision expected in the log. Its session name also serves the
  // prefix check below: of "session-other-1" only the first eight characters, "session-", may
  // appear.
  ASSERT_EQ(ownerStart(other, "session-other-1", 7, coreArg(tag("busy")))["status"], "busy");
  const json otherIdentity = other.identity().value_or(json());

  const fs::path logFile = data_.path() / "Tavrune" / "helper.log";
  // The file is polled, as the line may reach it later than the answer reaches the client.
  ASSERT_TRUE(eventually([&] { return !decisionLines(readFile(logFile)).empty(); }));
  const std::string ring = httpGet(kPort, "/logs")->body;
  for (const std::string& text : {readFile(logFile), ring}) {
    const auto lines = decisionLines(text);
    ASSERT_EQ(lines.size(), 1U) << text;  // "started" writes none
    const auto& line = lines[0];
    // A line that is not valid JSON has no members to look up, so the test stops here before
    // reading them.
    ASSERT_FALSE(line.is_discarded()) << text;
    EXPECT_TRUE(keysInByteOrder(line)) << line.dump();
    EXPECT_EQ(line["route"], "owner-start");
    EXPECT_EQ(line["decision"], "Busy");
    EXPECT_EQ(line["status"], "busy");
    EXPECT_EQ(line["helperBootEpoch"], epoch_);
    EXPECT_EQ(line["request"]["generation"], 7);
    // Compared as text: clang finds comparing the two JSON kinds ambiguous.
    EXPECT_EQ(line["request"]["ownerPid"].dump(), otherIdentity["pid"].dump());
    EXPECT_EQ(line["request"]["ownerStartTime"].dump(), otherIdentity["startTime"].dump());
    EXPECT_EQ(line["request"]["sessionPrefix"], "session-");
  }
  // In the file each line carries its time stamp and a tab.
  const std::string file = readFile(logFile);
  const auto at = file.find(kDecisionPrefix);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(file[at - 1], '\t');
}

TEST_F(OwnerRoutes, AFileSwappedWhileOwnerStartRunsNeverRunsTheOtherProgram) {
  SwappedCore swapped;
  const fs::path core = swapped.path();
  const fs::path marker = swapped.marker();
  OwnerProcess owner;
  std::set<std::string> outcomes;
  for (std::uint64_t generation = 1; generation <= 150; ++generation) {
    const json answer = ownerStart(owner, "s", generation, marker.string(), core.string());
    if (answer["status"] == "started") {
      outcomes.insert("started");
    } else {
      outcomes.insert(answer.value("reason", "?"));
    }
  }
  (void)ownerStop(owner, "s", 151);
  EXPECT_FALSE(fs::exists(marker)) << "a program other than the admitted core ran";
  EXPECT_TRUE(outcomes.count("started")) << "never started";
  // The other program is refused with its digest, or, once renamed over before the digest could
  // be told, as a file that nobody can read by its path any more.
  EXPECT_TRUE(outcomes.count("hashMismatch") + outcomes.count("hashIoError") > 0)
      << "never refused";
  outcomes.erase("started");
  outcomes.erase("hashMismatch");
  outcomes.erase("hashIoError");  // the name was missing for a moment, or replaced
  // The held file was renamed over before its folders were examined: it lies nowhere any more.
  outcomes.erase("coreLocationUntrusted");
  EXPECT_TRUE(outcomes.empty()) << *outcomes.begin();
}

TEST_F(OwnerRoutes, OverlappingRequestsOfSeveralOwnersNeverLeaveTwoCoresOrAnUnknownOne) {
  // All owners use the same argument, so one lookup counts the cores of all of them.
  const std::string arg = coreArg(tag("overlapping"));
  constexpr int kOwners = 4;
  constexpr int kRequests = 30;
  // Held by pointer because an OwnerProcess can be neither copied nor moved, and a vector moves
  // its elements as it grows.
  std::vector<std::unique_ptr<OwnerProcess>> owners;
  for (int i = 0; i < kOwners; ++i)
    owners.push_back(std::make_unique<OwnerProcess>());

  std::atomic<bool> running{true};
  std::atomic<std::size_t> mostAtOnce{0};
  // Samples the process list without a pause for as long as the clients run. It is the only thread
  // that writes mostAtOnce, so the separate compare and store lose no update.
  std::thread watcher([&] {
    while (running) {
      const std::size_t now = pidsWithArgument(arg).size();
      if (now > mostAtOnce) mostAtOnce = now;
    }
  });
  std::mutex mutex;
  std::map<std::string, int> answers;  // under mutex
  std::vector<std::thread> clients;
  for (int i = 0; i < kOwners; ++i) {
    clients.emplace_back([&, i] {
      // A fixed seed for each owner, 1, 7920, 15839 and 23758, repeats the same choices of start
      // and stop in every run; only their interleaving differs.
      std::mt19937 random(static_cast<unsigned>(i) * 7919U + 1U);
      OwnerProcess& owner = *owners[static_cast<std::size_t>(i)];
      const std::string session = "owner-" + std::to_string(i);
      // Each owner uses each of its generations once and in rising order, so a staleRejected
      // answer would be an error here.
      for (std::uint64_t generation = 1; generation <= kRequests; ++generation) {
        // Two of three remainders mean a start, so starts come up about twice as often as stops.
        const bool starting = random() % 3 != 0;
        const json answer = starting ? ownerStart(owner, session, generation, arg)
                                     : ownerStop(owner, session, generation);
        // The lock is taken only once the answer is there. Held during the request, it would put
        // the owners in a queue and no requests would overlap.
        const std::lock_guard lock(mutex);
        // The key is the route, the status and the reason. Without a reason it ends in a space, as
        // in "start busy ", which is why the expected keys do too. If the status is missing, the
        // whole body takes its place and shows up in the failure message.
        ++answers[(starting ? "start " : "stop ") + answer.value("status", answer.dump()) + " " +
                  answer.value("reason", "")];
      }
    });
  }
  for (auto& client : clients)
    client.join();
  // Cleared only after all clients have joined, so the watcher covers the last request as well.
  running = false;
  watcher.join();

  EXPECT_LE(mostAtOnce.load(), 1U) << "two cores ran at once";
  const std::set<std::string> expected = {"start started ", "start busy ", "stop stopped ",
                                          "stop mismatch ", "stop notRunning "};
  int total = 0;
  for (const auto& [answer, count] : answers) {
    EXPECT_TRUE(expected.count(answer)) << answer << " x" << count;
    total += count;
  }
  // 4 owners with 30 requests each make 120 answers.
  EXPECT_EQ(total, kOwners * kRequests);
  // At least one start must have succeeded, or the limit of one core would hold without meaning
  // anything. Looking up a missing key adds it with 0, which does no harm after the loop.
  EXPECT_GT(answers["start started "], 0);

  // With every owner gone, the slot's core, if any, is ended by /stop: a core the slot did not
  // know would be left running.
  owners.clear();
  ASSERT_EQ(post("/stop")->body, "");
  EXPECT_TRUE(pidsWithArgument(arg).empty()) << "a core the slot did not know is running";
}

}  // namespace
}  // namespace tavrune::testing
