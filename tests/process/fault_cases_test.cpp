// Faults around the native service, each with what must still hold: a core killed from outside,
// the log directory taken away, helper.log replaced by a link, clients that go away in the middle
// of a request, a thousand idle connections, two thousand silent ones started under a low
// descriptor limit, requests that hash for hours, clients that would hold up the stop, requests
// that stall at the connection bound, and a body over the size limit.
//
// Covered elsewhere: the port taken at start (native_service_test.cpp, PortAlreadyTaken...),
// half a request head and then STOP (native_service_test.cpp, SigtermAnswersTheOpenRequest...),
// Origin, a foreign Host and Sec-Fetch-Site "cross-site" (native_service_test.cpp,
// NativeRouting), a body whose declared length is over the limit (NativeRouting BodyOverLimit),
// a core that will not end (owner_stop_test.cpp StopByOwner, owner_start_test.cpp
// ACoreThatDoesNotEndWithinTheTakeoverBudgetStays, core_termination_test.cpp, over fakes).
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "platform/processes.h"
#include "platform/system.h"
#include "process/answer_shapes.h"
#include "process/core_routes.h"
#include "process/owner_process.h"
#include "process/service_fixture.h"
#include "support/built_programs.h"

namespace tavrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class FaultCases : public ServiceTest {
 protected:
  void TearDown() override {
    if (service_ && portAnswers(kPort)) (void)post("/stop");
    stopService();
    for (const auto& tag : tags_)
      for (const int pid : pidsWithArgument(tag))
        ::kill(pid, SIGKILL);
  }

  // Starts the service and learns its boot epoch.
  void startService() {
    ServiceTest::startService();
    if (HasFatalFailure()) return;
    const auto ping = httpGet(kPort, "/ping");
    ASSERT_TRUE(ping);
    epoch_ = std::stoull(ping->headers.at("x-pelorin-helper-boot-epoch"));
  }

  // A core argument of its own; its cores are killed at the end of the test.
  std::string coreArg(const char* what) { return tags_.emplace_back(uniqueTag(what)); }

  [[nodiscard]] fs::path logDir() const { return data_.path() / "Tavrune"; }
  [[nodiscard]] fs::path logFile() const { return logDir() / "helper.log"; }

  // An owner-stop by `owner` on an empty slot: answered "notRunning", and one decision line
  // naming `session` goes to the log.
  void decisionLine(OwnerProcess& owner, const std::string& session) {
    const auto line = owner.run({"owner-stop", session, "1"});
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line, nullptr, false),
              (json{{"helperBootEpoch", epoch_}, {"status", "notRunning"}}));
  }

  [[nodiscard]] static bool fileHasSession(const fs::path& file, const std::string& session) {
    return readFile(file).find("\"sessionPrefix\":\"" + session.substr(0, 8) + "\"") !=
           std::string::npos;
  }

  std::vector<std::string> tags_;
  std::uint64_t epoch_ = 0;
};

// The core killed from outside: the slot sees that it ended, so another live owner's
// owner-start spawns a new core instead of answering busy, and the v1 guard lets /stop through.
TEST_F(FaultCases, ACoreKilledFromOutsideIsSeenToHaveEnded) {
  struct Case {
    const char* name;
    bool owned;  // started by an owner, or by v1 /start
  };
  for (const Case& c : {Case{"owned core", true}, Case{"v1 core", false}}) {
    SCOPED_TRACE(c.name);
    startService();
    OwnerProcess first;
    OwnerProcess second;
    const std::string killedArg = coreArg("killed");
    if (c.owned) {
      const auto line = first.run(
          {"owner-start", "first-session", "1", tavrune::testsupport::kTestcoreBinary, killedArg});
      ASSERT_TRUE(line);
      ASSERT_EQ(json::parse(*line, nullptr, false).value("status", ""), "started") << *line;
    } else {
      ASSERT_EQ(start(tavrune::testsupport::kTestcoreBinary, killedArg)->body, "");
    }
    ASSERT_TRUE(eventually([&] { return pidsWithArgument(killedArg).size() == 1; }));
    ::kill(pidsWithArgument(killedArg).front(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return pidsWithArgument(killedArg).empty(); }));

    // The first owner is still alive; its core is not.
    const std::string nextArg = coreArg("after the kill");
    const auto line = second.run(
        {"owner-start", "second-session", "1", tavrune::testsupport::kTestcoreBinary, nextArg});
    ASSERT_TRUE(line);
    const json answer = json::parse(*line, nullptr, false);
    EXPECT_EQ(answer.value("status", ""), "started") << *line;
    EXPECT_EQ(answer.value("idempotent", true), false) << *line;
    EXPECT_EQ(pidsWithArgument(nextArg).size(), 1U);
    const auto secondStop = second.run({"owner-stop", "second-session", "1"});
    ASSERT_TRUE(secondStop);
    EXPECT_EQ(json::parse(*secondStop, nullptr, false).value("status", ""), "stopped");
    EXPECT_TRUE(pidsWithArgument(nextArg).empty());
    stopService();
  }
}

// The log directory taken away while the service runs: lines are lost, nothing else fails, and
// writing resumes once the directory is back.
TEST_F(FaultCases, LogDirectoryTakenAwayLosesLinesAndWritingResumesWhenItReturns) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> takeAway;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& dir) { fs::remove_all(dir); }},
      {"replaced by a plain file",
       [](const fs::path& dir) {
         fs::remove_all(dir);
         std::ofstream(dir) << "in the way\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService();
    OwnerProcess owner;
    decisionLine(owner, "before-1");
    ASSERT_TRUE(eventually([&] { return fileHasSession(logFile(), "before-1"); }));

    c.takeAway(logDir());
    for (int i = 0; i < 3; ++i)
      decisionLine(owner, "while-" + std::to_string(i));
    const auto ping = httpGet(kPort, "/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    const auto logs = httpGet(kPort, "/logs");
    ASSERT_TRUE(logs);
    EXPECT_NE(logs->body.find("\"sessionPrefix\":\"while-2\""), std::string::npos)
        << "the ring lost the line too";

    // The directory returns.
    std::error_code ec;
    fs::remove(logDir(), ec);
    fs::create_directories(logDir());
    decisionLine(owner, "after-1");
    EXPECT_TRUE(eventually([&] { return fileHasSession(logFile(), "after-1"); }, 5s))
        << "writing did not resume; helper.log holds: " << readFile(logFile());
    stopService();
    fs::remove_all(logDir());
  }
}

// The log directory renamed away while the service runs: the next rotation finds that the held
// folder is no longer at the log's path, makes it there again and goes on in it; the folder moved
// away is left as it was.
TEST_F(FaultCases, ALogDirectoryRenamedAwayIsMadeAgainAtTheNextRotation) {
  startService();
  OwnerProcess owner;
  decisionLine(owner, "before-1");
  ASSERT_TRUE(eventually([&] { return fileHasSession(logFile(), "before-1"); }));
  // Another writer fills the same file past the threshold: the next line rotates.
  std::ofstream(logFile(), std::ios::app) << std::string(1'048'576, 'a') << '\n';
  const fs::path away = data_.path() / "Tavrune.away";
  fs::rename(logDir(), away);
  const auto awaySize = fs::file_size(away / "helper.log");

  decisionLine(owner, "after-1");
  EXPECT_TRUE(eventually([&] { return fileHasSession(logFile(), "after-1"); }, 5s))
      << "the log did not come back to " << logDir();
  decisionLine(owner, "after-2");
  EXPECT_TRUE(eventually([&] { return fileHasSession(logFile(), "after-2"); }, 5s));
  EXPECT_EQ(fs::file_size(away / "helper.log"), awaySize);
  EXPECT_FALSE(fs::exists(away / "helper.log.1"));
  EXPECT_FALSE(fileHasSession(away / "helper.log", "after-1"));
}

// The same with a directory the service may not write to, which root could write all the same.
TEST_F(FaultCases, ReadOnlyLogDirectoryLosesLinesAndWritingResumesWhenWritable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes to read-only directories";
  startService();
  OwnerProcess owner;
  decisionLine(owner, "before-1");
  ASSERT_TRUE(eventually([&] { return fileHasSession(logFile(), "before-1"); }));
  fs::remove(logFile());
  fs::permissions(logDir(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  decisionLine(owner, "while-1");
  EXPECT_FALSE(fs::exists(logFile()));
  fs::permissions(logDir(), fs::perms::owner_write, fs::perm_options::add);
  decisionLine(owner, "after-1");
  EXPECT_TRUE(eventually([&] { return fileHasSession(logFile(), "after-1"); }, 5s));
}

// helper.log replaced by a symbolic link: the service never writes through it.
TEST_F(FaultCases, AHelperLogThatIsASymbolicLinkIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    bool beforeStart;
    bool moveAside;  // the old helper.log is renamed rather than removed
  };
  const Case cases[] = {
      {"link in place before the start", true, false},
      {"file removed and replaced by a link", false, false},
      {"file renamed aside and replaced by a link", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = data_.path() / "target.txt";
    std::ofstream(target) << "untouched\n";
    fs::create_directories(logDir());
    if (c.beforeStart) fs::create_symlink(target, logFile());
    startService();
    OwnerProcess owner;
    if (!c.beforeStart) {
      decisionLine(owner, "before-1");
      ASSERT_TRUE(eventually([&] { return fileHasSession(logFile(), "before-1"); }));
      if (c.moveAside) {
        fs::rename(logFile(), logDir() / "moved.log");
      } else {
        fs::remove(logFile());
      }
      fs::create_symlink(target, logFile());
    }
    for (int i = 0; i < 3; ++i)
      decisionLine(owner, "linked-" + std::to_string(i));
    if (c.moveAside) {
      // The service keeps the file it has open.
      EXPECT_TRUE(eventually([&] { return fileHasSession(logDir() / "moved.log", "linked-2"); }));
    } else {
      std::this_thread::sleep_for(300ms);  // time for the mirror to write what it would write
    }
    EXPECT_EQ(readFile(target), "untouched\n");
    EXPECT_TRUE(fs::is_symlink(logFile())) << "the link itself was replaced";
    stopService();
    EXPECT_EQ(readFile(target), "untouched\n");
    fs::remove_all(logDir());
  }
}

// A client that sends a whole request and goes away without its answer (here with a reset, the
// harshest way): what the decision did stands. An owner request must still come from a live
// process that the service can name, so the owner goes away once its decision is under way (its
// core has appeared or gone); a v1 request carries no identity and goes away at once.
TEST_F(FaultCases, AClientThatGoesAwayMidRequestLeavesTheDecisionsEffect) {
  startService();
  // This test process is the owner: the requests that it abandons come from the process they name.
  const auto selfPid = static_cast<std::uint32_t>(::getpid());
  auto selfProcess = platform::realSystem().processes.open(
      selfPid, platform::ProcessAccess::QueryLimitedInformation);
  ASSERT_TRUE(selfProcess.ok());
  const auto selfStart = selfProcess.value()->creationTime();
  ASSERT_TRUE(selfStart.ok());
  const json self = {{"pid", selfPid}, {"startTime", selfStart.value()}};
  // Sends the request, waits until `underWay` holds (if given) and resets the connection unread.
  const auto sendAndReset = [](const std::string& path, const json& body,
                               const std::function<bool()>& underWay = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), kPort});
    const std::string text = body.dump();
    asio::write(
        socket,
        asio::buffer("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                     "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text));
    const bool seen = !underWay || eventually(underWay);
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
    return seen;
  };

  // owner-start: the core starts, and the same request again is answered as idempotent.
  const std::string arg = coreArg("disconnected owner-start");
  const json request = {{"path", tavrune::testsupport::kTestcoreBinary},
                        {"arg", arg},
                        {"sessionId", "gone-client"},
                        {"ownerPid", self["pid"]},
                        {"ownerStartTime", self["startTime"]},
                        {"ownerGeneration", 1},
                        {"expectedHelperBootEpoch", epoch_}};
  ASSERT_TRUE(sendAndReset("/owner-start", request, [&] {
    return pidsWithArgument(arg).size() == 1;
  })) << "the decision did not complete";
  const auto again = post("/owner-start", request.dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body, nullptr, false).value("idempotent", false), true)
      << again->body;

  // owner-stop: the core ends and the generation is retired.
  EXPECT_TRUE(sendAndReset("/owner-stop",
                           json{{"sessionId", "gone-client"},
                                {"ownerPid", self["pid"]},
                                {"ownerStartTime", self["startTime"]},
                                {"ownerGeneration", 1},
                                {"expectedHelperBootEpoch", epoch_}},
                           [&] { return pidsWithArgument(arg).empty(); }));
  const auto stale = post("/owner-start", request.dump());
  ASSERT_TRUE(stale);
  EXPECT_EQ(json::parse(stale->body, nullptr, false).value("status", ""), "staleRejected")
      << stale->body;

  // v1 /start: the core starts without anybody reading the answer.
  const std::string v1Arg = coreArg("disconnected start");
  sendAndReset("/start", json{{"path", tavrune::testsupport::kTestcoreBinary}, {"arg", v1Arg}});
  EXPECT_TRUE(eventually([&] { return pidsWithArgument(v1Arg).size() == 1; }));
  EXPECT_EQ(post("/stop")->body, "");
  EXPECT_TRUE(pidsWithArgument(v1Arg).empty());
}

// A thousand connections held open without a request: a new client is still answered, and STOP
// closes them all.
TEST_F(FaultCases, AThousandIdleConnectionsDoNotKeepANewClientWaiting) {
  constexpr int kIdle = 1000;
  startService();
  asio::io_context io;
  std::vector<tcp::socket> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    auto& socket = idle.emplace_back(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), kPort}, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
  }
  // Half of them sent the beginning of a head.
  for (int i = 0; i < kIdle; i += 2)
    asio::write(idle[static_cast<std::size_t>(i)], asio::buffer(std::string("GET /ping HT")));

  const auto ping = httpGet(kPort, "/ping");
  ASSERT_TRUE(ping) << "a new client was not answered";
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, sha256sumOf(tavrune::testsupport::kTestcoreBinary));

  service_->signal(SIGTERM);
  const auto status = service_->waitExit(30s);
  service_.reset();
  ASSERT_TRUE(status) << "the service did not stop with idle connections open";
  EXPECT_EQ(*status, 0);
  std::string rest;
  boost::system::error_code ec;
  asio::read(idle.front(), asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(rest, "");
}

// The service's threads named `name` (a thread's name is cut at 15 characters).
int threadsNamed(pid_t pid, const std::string& name) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = readFile(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) ++count;
  }
  return count;
}

// The answer to a /start of a file that could not be read: the mismatch text, no digest.
std::string unreadableAnswer() {
  return "The SHA256 hash of the program requesting execution is: . The helper program only "
         "allows execution of applications with the SHA256 hash: " +
         sha256sumOf(tavrune::testsupport::kTestcoreBinary) + ".";
}

// The answer that `socket` gets to its one request.
std::optional<HttpAnswer> answerOn(tcp::socket& socket) {
  std::string raw;
  for (;;) {
    if (const auto answer = parseAnswer(raw)) {
      const auto length = answer->headers.find("content-length");
      if (length != answer->headers.end() && answer->body.size() >= std::stoul(length->second)) {
        return answer;
      }
    }
    char chunk[4096];
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) return parseAnswer(raw);
    raw.append(chunk, n);
  }
}

// A sparse file of 1 TiB of zeros in `folder`, which takes far longer to hash than any budget.
fs::path hugeFileIn(const TempDir& folder) {
  const fs::path huge = folder.path() / "huge-core";
  { std::ofstream(huge).put('\0'); }
  fs::resize_file(huge, std::uintmax_t{1} << 40);
  return huge;
}

// A connection that has sent a whole /start of `path`.
tcp::socket sentStart(asio::io_context& io, const fs::path& path) {
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), kPort});
  const std::string body = json{{"path", path.string()}, {"arg", "slow"}}.dump();
  asio::write(
      socket,
      asio::buffer("POST /start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  return socket;
}

// Requests that hash a huge file for as long as they may (their digest's budget): a new client,
// owner-stop and the watchdog's loop are still served meanwhile; and no client, whatever it does,
// keeps STOP from ending the process with exit 0 within its drain bound: a body that stalls, a
// client that never reads its answers, a thousand idle connections and the slow requests
// themselves, which are answered as files that could not be read.
TEST_F(FaultCases, SlowStartsBlockNothingElseAndNoClientHoldsUpTheStop) {
  constexpr int kSlow = 64;
  constexpr int kIdle = 1000;
  const TempDir folder;  // only root can change it
  const fs::path huge = hugeFileIn(folder);
  startService();
  ASSERT_FALSE(HasFatalFailure());
  asio::io_context io;
  const auto connected = [&io] {
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), kPort});
    return socket;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(kPort) + "\r\n";
  std::vector<tcp::socket> slow;
  for (int i = 0; i < kSlow; ++i)
    slow.push_back(sentStart(io, huge));
  ASSERT_TRUE(eventually([&] { return threadsNamed(service_->pid(), "v1-route") == kSlow; }))
      << "the slow requests did not all start";

  // Served while every slow request hashes.
  const auto ping = httpGet(kPort, "/ping");
  ASSERT_TRUE(ping) << "a new client was not answered";
  EXPECT_EQ(ping->status, 200);
  OwnerProcess owner;
  decisionLine(owner, "b7c2a9d04e6f4a1b8c3d5e7f9a0b1c2d");

  // Clients that would each hold a stop without a bound.
  tcp::socket stalledBody = connected();
  asio::write(stalledBody,
              asio::buffer("POST /start HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{\"pa"));
  tcp::socket neverReads(io);
  neverReads.open(tcp::v4());
  neverReads.set_option(asio::socket_base::receive_buffer_size(4096));
  neverReads.connect({asio::ip::address_v4::loopback(), kPort});
  std::string pipelined;
  for (int i = 0; i < 400; ++i)
    pipelined += "GET /logs HTTP/1.1\r\n" + host + "\r\n";
  neverReads.non_blocking(true);
  boost::system::error_code ignored;
  (void)neverReads.write_some(asio::buffer(pipelined), ignored);
  std::vector<tcp::socket> idle;
  for (int i = 0; i < kIdle; ++i) {
    boost::system::error_code ec;
    auto& socket = idle.emplace_back(io);
    socket.connect({asio::ip::address_v4::loopback(), kPort}, ec);
    if (ec) break;  // the service may already be closing the oldest idle ones
  }

  service_->signal(SIGTERM);
  const auto status = service_->waitExit(20s);
  service_.reset();
  ASSERT_TRUE(status) << "the service did not stop";
  EXPECT_EQ(*status, 0);
  // Each slow request ended with its digest's budget: the file could not be hashed in time.
  for (auto& socket : slow) {
    const auto answer = answerOn(socket);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, unreadableAnswer());
  }
}

// A file's digest is told only when ordinary users could read it by its path: not of a file
// readable by others in a folder that only its owner may search (here root's, or the service
// user's), nor of what the kernel makes up in /proc, read with the service's rights. The same
// file in a folder that others may search is told.
TEST_F(FaultCases, NoDigestIsToldOfWhatOrdinaryUsersCouldNotRead) {
  const TempDir work;
  fs::permissions(work.path(), fs::perms(0755));
  const fs::path hidden = work.path() / "hidden";
  const fs::path open = work.path() / "open";
  for (const fs::path& folder : {hidden, open}) {
    fs::create_directory(folder);
    std::ofstream(folder / "pin") << "PIN=4711\n";
    fs::permissions(folder / "pin", fs::perms(0644));
  }
  fs::permissions(hidden, fs::perms(0700));
  fs::permissions(open, fs::perms(0755));
  if (::geteuid() == 0) {
    // What the folder's mode means: another user can read the file only where it may search.
    const auto readsAsNobody = [](const fs::path& file) {
      const pid_t child = ::fork();
      if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(std::ifstream(file).good() ? 0 : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    ASSERT_FALSE(readsAsNobody(hidden / "pin"));
    ASSERT_TRUE(readsAsNobody(open / "pin"));
  }
  startService();
  ASSERT_FALSE(HasFatalFailure());
  const std::string pinDigest = sha256sumOf((open / "pin").string());
  EXPECT_EQ(start((open / "pin").string(), "")->body,
            "The SHA256 hash of the program requesting execution is: " + pinDigest +
                ". The helper program only allows execution of applications with the SHA256 "
                "hash: " +
                sha256sumOf(tavrune::testsupport::kTestcoreBinary) + ".");
  const std::string service = "/proc/" + std::to_string(service_->pid());
  for (const std::string& path : {(hidden / "pin").string(), (hidden / "/pin").string(),
                                  service + "/wchan", service + "/fdinfo/0", service + "/stat"}) {
    EXPECT_EQ(start(path, "")->body, unreadableAnswer()) << path;
  }

  OwnerProcess owner;
  ASSERT_TRUE(owner.started());
  const auto ownerStart = [&](const std::string& generation, const fs::path& path) {
    const auto line = owner.run({"owner-start", "sessionpin-1", generation, path.string(), ""});
    return line ? json::parse(*line, nullptr, false) : json();
  };
  EXPECT_EQ(ownerStart("1", open / "pin"), (json{{"actualSha256", pinDigest},
                                                 {"helperBootEpoch", epoch_},
                                                 {"reason", "hashMismatch"},
                                                 {"status", "failedSlotEmpty"}}));
  EXPECT_EQ(ownerStart("2", hidden / "pin"), (json{{"actualSha256", ""},
                                                   {"helperBootEpoch", epoch_},
                                                   {"reason", "hashIoError"},
                                                   {"status", "failedSlotEmpty"}}));
  EXPECT_EQ(ownerStart("3", service + "/wchan"), (json{{"actualSha256", ""},
                                                       {"helperBootEpoch", epoch_},
                                                       {"reason", "hashIoError"},
                                                       {"status", "failedSlotEmpty"}}));
}

// 300 /start requests of a file too large to hash within their budget fill every thread that
// /start runs on and queue the rest; a /stop is answered meanwhile, before any of them, and each
// of them is then answered as a file that could not be read.
TEST_F(FaultCases, AStopIsAnsweredWhileEveryStartThreadHashes) {
  constexpr int kStarts = 300;
  constexpr int kStartThreads = 256;
  const TempDir folder;  // only root or the service's user can change it
  const fs::path huge = hugeFileIn(folder);
  startService();
  ASSERT_FALSE(HasFatalFailure());
  asio::io_context io;
  std::vector<tcp::socket> starts;
  for (int i = 0; i < kStarts; ++i)
    starts.push_back(sentStart(io, huge));
  ASSERT_TRUE(
      eventually([&] { return threadsNamed(service_->pid(), "v1-route") == kStartThreads; }, 5s))
      << "the /start requests did not fill their threads";

  const auto stop = post("/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, "");
  int answered = 0;
  for (auto& socket : starts) {
    if (socket.available() > 0) ++answered;
  }
  EXPECT_EQ(answered, 0) << "the /stop was answered only after /start requests";

  for (auto& socket : starts) {
    const auto answer = answerOn(socket);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, unreadableAnswer());
  }
}

// The soft and hard limits on open files of process `pid`, as /proc shows them.
std::string openFilesLimits(pid_t pid) {
  const std::string limits = readFile("/proc/" + std::to_string(pid) + "/limits");
  const auto at = limits.find("Max open files");
  if (at == std::string::npos) return "";
  std::istringstream fields(limits.substr(at + std::string("Max open files").size()));
  std::string soft;
  std::string hard;
  fields >> soft >> hard;
  return soft + " " + hard;
}

// The service starts with the soft limit on open files that many systems give a process (1,024)
// and raises it to the hard one; two thousand connections that never send a request then hold no
// more descriptors than the server's bound of 512 connections, and a new client is answered.
TEST_F(FaultCases, TwoThousandSilentConnectionsStillLeaveRoomForANewClient) {
  constexpr std::size_t kSilent = 2000;
  constexpr std::size_t kBound = 512;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kSilent + 100) {
    GTEST_SKIP() << "the hard limit on open files is " << limit.rlim_max << ", below the "
                 << kSilent + 100 << " that this test's connections need";
  }
  const rlimit low{std::min<rlim_t>(1024, limit.rlim_max), limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  startService();
  const rlimit high{limit.rlim_max, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &high), 0);
  if (HasFatalFailure()) return;
  const pid_t pid = service_->pid();
  const std::string hard = std::to_string(limit.rlim_max);
  EXPECT_EQ(openFilesLimits(pid), hard + " " + hard);
  const std::size_t before = openDescriptorCount(pid);
  ASSERT_GT(before, 0U) << "the service's descriptors could not be listed";

  asio::io_context io;
  std::vector<tcp::socket> silent;
  silent.reserve(kSilent);
  std::size_t connected = 0;
  const tcp::endpoint service{asio::ip::address_v4::loopback(), kPort};
  // In batches smaller than the listening backlog, so that each batch waits for the service to
  // take it instead of overflowing the backlog; up to a generous deadline for all of them.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (silent.size() < kSilent && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < 100; ++i) {
      silent.emplace_back(io).async_connect(service, [&connected](boost::system::error_code ec) {
        if (!ec) ++connected;
      });
    }
    io.restart();
    io.run_until(deadline);
  }
  EXPECT_EQ(connected, kSilent);

  // The new client's request, answered within a generous deadline or not at all.
  tcp::socket honest(io);
  std::string raw;
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                              "\r\nConnection: close\r\n\r\n";
  honest.async_connect(service, [&](boost::system::error_code ec) {
    if (ec) return;
    asio::async_write(honest, asio::buffer(request), [&](boost::system::error_code, std::size_t) {
      asio::async_read(honest, asio::dynamic_buffer(raw),
                       [](boost::system::error_code, std::size_t) {});
    });
  });
  io.restart();
  io.run_for(30s);
  const auto ping = parseAnswer(raw);
  ASSERT_TRUE(ping) << "a new client was not answered";
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, sha256sumOf(tavrune::testsupport::kTestcoreBinary));
  EXPECT_TRUE(eventually([&] { return openDescriptorCount(pid) <= before + kBound; }))
      << openDescriptorCount(pid) << " descriptors open, " << before << " before the connections";
}

// As many connections as the service keeps open, each stalled after a complete head (a POST
// whose body never comes) or after 1 MiB - 1 byte of a 1 MiB body: none holds its place against a
// new client, whose /ping is answered (the memory the uploads leave behind is measured by
// bench/tools/stalled_clients.py, not here).
TEST_F(FaultCases, StalledRequestsAtTheConnectionBoundLockNoNewClientOut) {
  constexpr std::size_t kStalled = 512;
  constexpr std::size_t kBody = std::size_t{1024} * 1024;
  struct Case {
    const char* name;
    std::size_t announced;
    std::size_t sent;
  };
  const Case cases[] = {
      {"complete heads without their bodies", 100, 0},
      {"uploads stalled one byte short of 1 MiB", kBody, kBody - 1},
  };
  startService();
  if (HasFatalFailure()) return;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::vector<tcp::socket> stalled;
    stalled.reserve(kStalled);
    const std::string request =
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(c.announced) +
        "\r\n\r\n" + std::string(c.sent, ' ');
    for (std::size_t i = 0; i < kStalled; ++i) {
      auto& socket = stalled.emplace_back(io);
      boost::system::error_code ec;
      socket.connect({asio::ip::address_v4::loopback(), kPort}, ec);
      ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
      asio::write(socket, asio::buffer(request), ec);  // the service may close it meanwhile
    }
    const auto ping = httpGet(kPort, "/ping");
    ASSERT_TRUE(ping) << "a new client was not answered";
    EXPECT_EQ(ping->status, 200);
    EXPECT_EQ(ping->body, sha256sumOf(tavrune::testsupport::kTestcoreBinary));
  }
}

// JSON nested deeper than 32 levels is refused as an unreadable body, both when it is small (read
// on the connection's loop) and when it fills nearly the whole limit (read on the workers); the
// service answers the next request as before.
TEST_F(FaultCases, JsonNestedTooDeepIsRefusedWithoutBeingBuilt) {
  startService();
  std::string large;
  while (large.size() < 1000 * 1000)
    large += R"({"a":)";
  for (const std::string& body : {std::string(33, '[') + std::string(33, ']'), large}) {
    SCOPED_TRACE(body.size());
    const auto answer = httpExchange(
        kPort, "POST /start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                   "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "Request body deserialize error: JSON nested deeper than 32 levels");
  }
  EXPECT_EQ(httpGet(kPort, "/ping")->status, 200);
}

// Bodies around the 1 MiB limit, actually sent: one byte over is refused with 413 whether the
// length is declared or the body comes in chunks; exactly 1 MiB is read whole.
TEST_F(FaultCases, ABodyOneByteOverTheLimitIs413AndOneAtTheLimitIsRead) {
  constexpr std::size_t kLimit = std::size_t{1024} * 1024;
  struct Case {
    const char* name;
    std::size_t bytes;
    bool chunked;
    int status;
    std::string bodyPrefix;
  };
  const Case cases[] = {
      {"declared length over the limit", kLimit + 1, false, 413, "Request body too large"},
      {"chunks over the limit", kLimit + 1, true, 413, "Request body too large"},
      {"declared length at the limit", kLimit, false, 400, "Request body deserialize error: "},
  };
  startService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), kPort});
    std::string head = "POST /start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(c.bytes) + "\r\n\r\n";
    // The body is sent while the answer is read: the service may answer before it has all.
    std::thread sender([&] {
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(head), ec);
      const std::string chunk(64 * 1024, ' ');
      std::size_t left = c.bytes;
      while (left > 0 && !ec) {
        const std::size_t n = std::min(left, chunk.size());
        if (c.chunked) {
          std::ostringstream size;
          size << std::hex << n << "\r\n";
          asio::write(socket, asio::buffer(size.str()), ec);
        }
        if (!ec) asio::write(socket, asio::buffer(chunk.data(), n), ec);
        if (c.chunked && !ec) asio::write(socket, asio::buffer(std::string("\r\n")), ec);
        left -= n;
      }
      if (c.chunked && !ec) asio::write(socket, asio::buffer(std::string("0\r\n\r\n")), ec);
      socket.shutdown(tcp::socket::shutdown_send, ec);
    });
    std::string raw;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(raw), ec);
    sender.join();
    const auto answer = parseAnswer(raw);
    ASSERT_TRUE(answer) << "no answer: " << ec.message() << ", " << raw.size() << " bytes";
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body.rfind(c.bodyPrefix, 0), 0U) << answer->body;
  }
  EXPECT_EQ(httpGet(kPort, "/ping")->status, 200);
}

}  // namespace
}  // namespace tavrune::testing
