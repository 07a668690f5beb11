// Race and load: several client processes fire a random mix of every route at the native service
// for a while, then the service is stopped; what must hold throughout and afterwards is checked.
//
// Clients: `kClients` threads, each driving one real owner process (a helperctl session) through
// which all its requests go: owner-start and owner-stop (its own generations, now and then an
// out-of-date one, another session, a stale core or a core to reclaim, a file that is not the
// core), v1 /start and /stop. Now and then a client's owner process exits and a new one takes
// its place, some of them expecting another boot epoch. Beside them an observer fires GET /ping,
// GET /logs and GET /pipe-probe until the service has stopped.
//
// Invariants, checked throughout:
//  - never two test cores alive at once (a watcher scans the process table all the time);
//  - every answer is one of the answers its route specifies (answer_shapes.h), and the
//    protocol's own promises hold: an idempotent answer names the core this owner started with
//    that generation; a generation below one this owner already used, or one its own stop
//    retired, is refused as stale; a request with another boot epoch is refused;
//  - no request takes longer than its budget plus the slot lock waits it may meet (the longest
//    hold of every other client), plus a margin for process start-up under the sanitizers: a
//    bound that only a hang or an unbounded wait breaks;
//  - the service's descriptors, threads and memory stay bounded (sampled from /proc).
// And after STOP: the service exits 0 and wrote no sanitizer report (TSAN_OPTIONS, ASAN_OPTIONS
// and UBSAN_OPTIONS send reports to files that must not exist); at most one test core is left
// and it is one that a request was told had started; helper.log and its rotated generations hold
// only whole lines.
//
// Duration: TAVRUNE_RACE_SECONDS (default 8); TAVRUNE_RACE_SECONDS=60 is the full run. The
// figures of a run (requests by route and outcome, checks made) are printed at the end.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "process/answer_shapes.h"
#include "process/core_routes.h"
#include "process/owner_process.h"
#include "process/service_fixture.h"
#include "support/built_programs.h"

namespace tavrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
constexpr const char* kDurationVariable = "TAVRUNE_RACE_SECONDS";
constexpr int kDefaultSeconds = 8;
// Descriptors the service may hold after the load beyond those it held before it: a core left
// running (its process handle and standard-error pipe) and two more.
constexpr std::size_t kQuietDescriptors = 4;

// Budgets of the routes (the owner routes' request deadlines and their 300 ms floors, the pipe
// probe's requester budget; the other routes have none) and the longest time one request may hold
// the slot lock.
constexpr std::chrono::milliseconds kOwnerStartBudget = 2400ms + 300ms;
constexpr std::chrono::milliseconds kOwnerStopBudget = 1600ms + 300ms;
constexpr std::chrono::milliseconds kPipeProbeBudget = 1500ms;
constexpr std::chrono::milliseconds kLongestSlotHold = kOwnerStartBudget;
// Process creation, hashing and the HTTP exchange themselves, slowed down by the sanitizers.
constexpr std::chrono::milliseconds kMargin = 10s;

// The longest a request of a route with `budget` may take: its budget, the slot lock held by
// every other client in turn, and the margin.
constexpr std::chrono::milliseconds boundFor(std::chrono::milliseconds budget) {
  return budget + (kClients - 1) * kLongestSlotHold + kMargin;
}
constexpr std::chrono::milliseconds kRequestBound = boundFor(kOwnerStartBudget);

int raceSeconds() {
  const char* text = std::getenv(kDurationVariable);
  if (text == nullptr || *text == '\0') return kDefaultSeconds;
  const int seconds = std::atoi(text);
  return seconds > 0 ? seconds : kDefaultSeconds;
}

// Processes whose first argument begins with `prefix` (zombies have no command line).
std::vector<std::pair<int, std::string>> coresWithPrefix(const std::string& prefix) {
  std::vector<std::pair<int, std::string>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = readFile(entry.path() / "cmdline");
    const std::size_t first = cmdline.find('\0');
    if (first == std::string::npos) continue;
    const std::size_t end = cmdline.find('\0', first + 1);
    const std::string arg =
        cmdline.substr(first + 1, end == std::string::npos ? end : end - first - 1);
    if (arg.rfind(prefix, 0) == 0) found.emplace_back(std::stoi(name), arg);
  }
  return found;
}

struct ResourceSample {
  std::size_t rssKiB = 0;
  std::size_t threads = 0;
  std::size_t descriptors = 0;
};

std::optional<ResourceSample> sampleOf(int pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::istringstream status(readFile(proc / "status"));
  ResourceSample sample;
  std::string line;
  bool any = false;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) sample.rssKiB = std::stoul(line.substr(6)), any = true;
    if (line.rfind("Threads:", 0) == 0) sample.threads = std::stoul(line.substr(8));
  }
  sample.descriptors = openDescriptorCount(pid);
  if (!any) return std::nullopt;
  return sample;
}

// What the run saw; shared by every thread under `mutex`.
struct Record {
  std::mutex mutex;
  std::map<std::string, int> outcomes;  // "route outcome" -> count
  std::vector<std::string> problems;
  std::map<std::string, bool> startedArgs;  // core argument -> a request was told it started
  std::deque<json> startedCores;            // identities answered "started", newest last
  std::map<std::string, Clock::duration> slowest;
  std::atomic<std::size_t> checks{0};

  void count(const std::string& route, const std::string& outcome) {
    const std::lock_guard lock(mutex);
    ++outcomes[route + " " + outcome];
  }
  void fail(const std::string& text) {
    const std::lock_guard lock(mutex);
    problems.push_back(text);
  }
  // Counts one check; records `problem` if there is one.
  void check(const std::optional<std::string>& problem) {
    ++checks;
    if (problem) fail(*problem);
  }
  void took(const std::string& route, Clock::duration elapsed) {
    ++checks;
    const auto budget = route == "owner-start"   ? kOwnerStartBudget
                        : route == "owner-stop"  ? kOwnerStopBudget
                        : route == "/pipe-probe" ? kPipeProbeBudget
                                                 : std::chrono::milliseconds(0);
    const std::lock_guard lock(mutex);
    slowest[route] = std::max(slowest[route], elapsed);
    if (elapsed > boundFor(budget)) {
      problems.push_back(
          route + " took " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
          " ms");
    }
  }
  void started(const std::string& arg) {
    const std::lock_guard lock(mutex);
    startedArgs[arg] = true;
  }
  void startedCore(const json& core) {
    const std::lock_guard lock(mutex);
    startedCores.push_back(core);
    if (startedCores.size() > 8) startedCores.pop_front();
  }
  std::optional<json> someStartedCore(std::mt19937& random) {
    const std::lock_guard lock(mutex);
    if (startedCores.empty()) return std::nullopt;
    return startedCores[random() % startedCores.size()];
  }
};

class RaceAndLoad : public ServiceTest {
 protected:
  void SetUp() override {
    fs::create_directories(reports());
    const std::string reportBase = (reports() / "report").string();
    startService({"PATH=/usr/bin:/bin",
                  "TSAN_OPTIONS=halt_on_error=0:exitcode=66:log_path=" + reportBase,
                  "ASAN_OPTIONS=quarantine_size_mb=1:log_path=" + reportBase,
                  "UBSAN_OPTIONS=print_stacktrace=1:log_path=" + reportBase});
    if (HasFatalFailure()) return;
    servicePid_ = service_->pid();
    const auto ping = httpGet(kPort, "/ping");
    ASSERT_TRUE(ping);
    epoch_ = std::stoull(ping->headers.at("x-pelorin-helper-boot-epoch"));
    admitted_ = ping->body;
  }

  void TearDown() override {
    for (const auto& [pid, arg] : coresWithPrefix(prefix_))
      ::kill(pid, SIGKILL);
  }

  [[nodiscard]] fs::path reports() const { return data_.path() / "sanitizer-reports"; }

  std::string nextArg(int client) {
    return prefix_ + std::to_string(client) + "-" + std::to_string(++sequence_);
  }

  void runClient(int index, Clock::time_point until);
  void runObserver();

  int servicePid_ = 0;
  std::uint64_t epoch_ = 0;
  std::string admitted_;
  const std::string prefix_ = uniqueTag("race") + "-";
  const std::string otherFile_ = "/usr/bin/true";
  const std::string otherDigest_ = sha256sumOf("/usr/bin/true");
  std::atomic<int> sequence_{0};
  std::atomic<bool> serviceGone_{false};
  // The observer holds no request open while paused (for the quiet sample).
  std::atomic<bool> observerPaused_{false};
  std::atomic<bool> observerIdle_{false};
  Record record_;
};

// One client: an owner process and its generations, replaced now and then.
void RaceAndLoad::runClient(int index, Clock::time_point until) {
  std::mt19937 random(static_cast<unsigned>(index) * 104729U + 17U);
  const auto chance = [&random](unsigned percent) { return random() % 100 < percent; };
  struct Owner {
    std::unique_ptr<OwnerProcess> process;
    bool wrongEpoch = false;
    std::uint64_t generation = 1;
    std::uint64_t maxUsed = 0;     // highest generation the service recorded for this process
    std::uint64_t maxRetired = 0;  // highest generation this process's own stops retired
    std::map<std::uint64_t, json> startedWith;  // generation -> core it started
  };
  Owner owner;
  int owners = 0;
  const auto replaceOwner = [&] {
    owner = Owner{};
    ++owners;
    // Client 0's owners read the epoch from /ping before each request; one in six owners of the
    // others expects another run of the service.
    std::vector<std::string> env;
    if (index != 0) {
      owner.wrongEpoch = owners > 1 && chance(17);
      env.push_back("HELPERCTL_EPOCH=" + std::to_string(owner.wrongEpoch ? epoch_ + 4 : epoch_));
    }
    owner.process = std::make_unique<OwnerProcess>(env);
  };
  replaceOwner();
  const std::string session = "client-" + std::to_string(index);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestBound + 5s);

  while (Clock::now() < until) {
    const auto pick = random() % 100;
    if (pick < 4) {
      record_.count("owner", "exited");
      replaceOwner();
      continue;
    }
    const auto began = Clock::now();
    if (pick < 44) {  // owner-start
      std::uint64_t generation = owner.generation;
      if (chance(20)) generation = ++owner.generation;
      if (chance(12) && owner.generation > 1) generation = owner.generation - 1;
      const bool otherSession = chance(5);
      const std::string usedSession = otherSession ? session + "-other" : session;
      const auto which = random() % 100;
      const std::string path = which < 4   ? otherFile_
                               : which < 6 ? "/nonexistent/core"
                                           : tavrune::testsupport::kTestcoreBinary;
      const std::string arg = nextArg(index);
      std::vector<std::string> words = {"owner-start", usedSession, std::to_string(generation),
                                        path, arg};
      const std::optional<json> stale = chance(6) ? record_.someStartedCore(random) : std::nullopt;
      if (stale) words.push_back(stale->dump());
      const auto line = owner.process->run(words, limit);
      record_.took("owner-start", Clock::now() - began);
      if (!line) {
        record_.fail("owner-start: no answer");
        continue;
      }
      const json answer = json::parse(*line, nullptr, false);
      record_.check(ownerStartProblem(answer, epoch_, usedSession, stale.has_value()));
      const std::string status = answer.value("status", "?");
      const std::string reason = answer.contains("reason") && answer["reason"].is_string()
                                     ? answer["reason"].get<std::string>()
                                     : "";
      record_.count("owner-start", status + (reason.empty() ? "" : " " + reason));
      // The protocol's promises about this owner's own requests.
      ++record_.checks;
      if (owner.wrongEpoch && status != "epochMismatch") {
        record_.fail("owner-start with another epoch: " + *line);
      } else if (!owner.wrongEpoch && status == "epochMismatch") {
        record_.fail("owner-start with the right epoch: " + *line);
      }
      const bool preSlot =
          owner.wrongEpoch || reason == "requesterNotAlive" || reason.rfind("hash", 0) == 0;
      const bool stalePromise = generation < owner.maxUsed || generation <= owner.maxRetired;
      if (!preSlot) {
        ++record_.checks;
        if (stalePromise && status != "staleRejected") {
          record_.fail("generation " + std::to_string(generation) + " after " +
                       std::to_string(owner.maxUsed) + " used and " +
                       std::to_string(owner.maxRetired) + " retired: " + *line);
        }
        owner.maxUsed = std::max(owner.maxUsed, generation);
      }
      ++record_.checks;
      if (path == otherFile_ && !owner.wrongEpoch &&
          (reason != "hashMismatch" || answer.value("actualSha256", "") != otherDigest_)) {
        record_.fail("owner-start of another program: " + *line);
      }
      if (status == "started") {
        record_.startedCore(answer["core"]);
        if (answer["idempotent"] == true) {
          ++record_.checks;
          const auto it = owner.startedWith.find(generation);
          if (it == owner.startedWith.end() || it->second != answer["core"]) {
            record_.fail("idempotent answer names a core this owner did not start: " + *line);
          }
        } else {
          record_.started(arg);
          owner.startedWith[generation] = answer["core"];
        }
      }
    } else if (pick < 64) {  // owner-stop
      std::vector<std::string> words = {"owner-stop", session, std::to_string(owner.generation)};
      const std::optional<json> core = chance(10) ? record_.someStartedCore(random) : std::nullopt;
      if (core) words.push_back(core->dump());
      const auto line = owner.process->run(words, limit);
      record_.took("owner-stop", Clock::now() - began);
      if (!line) {
        record_.fail("owner-stop: no answer");
        continue;
      }
      const json answer = json::parse(*line, nullptr, false);
      record_.check(ownerStopProblem(answer, epoch_));
      const std::string status = answer.value("status", "?");
      record_.count("owner-stop",
                    status + (answer.contains("reason") && answer["reason"].is_string()
                                  ? " " + answer["reason"].get<std::string>()
                                  : ""));
      ++record_.checks;
      if (owner.wrongEpoch != (status == "epochMismatch")) {
        record_.fail("owner-stop epoch check: " + *line);
      }
      if (status != "epochMismatch") {
        owner.maxRetired = std::max(owner.maxRetired, owner.generation);
        ++owner.generation;  // the stopped generation is retired
      }
    } else if (pick < 82) {  // v1 /start
      const bool admittedPath = !chance(5);
      const std::string arg = nextArg(index);
      const auto line = owner.process->run(
          {"start", admittedPath ? std::string(tavrune::testsupport::kTestcoreBinary) : otherFile_,
           arg},
          limit);
      record_.took("start", Clock::now() - began);
      if (!line) {
        record_.fail("/start: no answer");
        continue;
      }
      record_.check(v1StartProblem(*line, admittedPath, otherDigest_, admitted_));
      record_.count("start", line->empty() ? "started" : line->substr(0, 24));
      if (admittedPath && line->empty()) record_.started(arg);
    } else {  // v1 /stop
      const auto line = owner.process->run({"stop"}, limit);
      record_.took("stop", Clock::now() - began);
      if (!line) {
        record_.fail("/stop: no answer");
        continue;
      }
      record_.check(v1StopProblem(*line));
      record_.count("stop", line->empty() ? "stopped" : "refused");
    }
  }
}

// GET /ping, GET /logs and GET /pipe-probe on connections of their own until the service is
// gone; after STOP the connection may be refused, but any answer must still be a right one.
void RaceAndLoad::runObserver() {
  int round = 0;
  while (!serviceGone_) {
    if (observerPaused_) {
      observerIdle_ = true;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    observerIdle_ = false;
    const auto began = Clock::now();
    const int kind = round++ % 3;
    const char* path = kind == 0 ? "/ping" : kind == 1 ? "/logs" : "/pipe-probe";
    const auto answer = httpGet(kPort, path);
    if (!answer) {
      record_.count(path, "no connection");
      std::this_thread::sleep_for(5ms);
      continue;
    }
    record_.took(path, Clock::now() - began);
    record_.check(kind == 0   ? pingProblem(*answer, epoch_, admitted_)
                  : kind == 1 ? logsProblem(*answer)
                              : pipeProbeProblem(*answer));
    record_.count(path, std::to_string(answer->status));
    std::this_thread::sleep_for(1ms);
    if (kind == 1) {
      for (const std::string& entry : logEntries(answer->body)) {
        if (entry.rfind("[ipc-out] [w4b-owner] ", 0) != 0) continue;
        ++record_.checks;
        if (json::parse(entry.substr(22), nullptr, false).is_discarded()) {
          record_.fail("a decision line that is not JSON: " + entry);
        }
      }
    }
  }
}

TEST_F(RaceAndLoad, ManyClientsRacingLeaveOneCoreAtMostAndOnlySpecifiedAnswers) {
  const int seconds = raceSeconds();
  const auto began = Clock::now();
  const auto until = began + std::chrono::seconds(seconds);

  std::atomic<bool> watching{true};
  std::atomic<std::size_t> mostCoresAtOnce{0};
  const std::optional<ResourceSample> atStart = sampleOf(servicePid_);
  ASSERT_TRUE(atStart);
  std::vector<ResourceSample> samples;  // only the sampler thread writes until it is joined
  std::thread watcher([&] {
    while (watching) {
      const std::size_t now = coresWithPrefix(prefix_).size();
      ++record_.checks;
      if (now > mostCoresAtOnce) mostCoresAtOnce = now;
    }
  });
  std::thread sampler([&] {
    while (watching) {
      if (const auto sample = sampleOf(servicePid_)) samples.push_back(*sample);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::thread observer([this] { runObserver(); });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([this, i, until] { runClient(i, until); });
  for (auto& client : clients)
    client.join();

  // Quiet: what the service holds once every answer has come, with the observer between two
  // requests. The service closes a connection when it reads the client's end, a moment after
  // the client closed it, so the sample is taken again for a while until the descriptors are
  // back within bounds; descriptors that were left open stay.
  observerPaused_ = true;
  while (!observerIdle_)
    std::this_thread::sleep_for(1ms);
  std::optional<ResourceSample> quiet;
  const auto settled = Clock::now() + 5s;
  do {
    quiet = sampleOf(servicePid_);
    if (quiet && quiet->descriptors <= atStart->descriptors + kQuietDescriptors) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < settled);
  observerPaused_ = false;
  const auto coresBeforeStop = coresWithPrefix(prefix_);

  service_->signal(SIGTERM);
  const auto exitStatus = service_->waitExit(60s);
  serviceGone_ = true;
  observer.join();
  watching = false;
  watcher.join();
  sampler.join();

  // After STOP.
  ASSERT_TRUE(exitStatus) << "the service did not stop";
  EXPECT_EQ(*exitStatus, 0) << "66 is a sanitizer's exit status";
  for (const auto& entry : fs::directory_iterator(reports())) {
    ADD_FAILURE() << "sanitizer report " << entry.path() << ":\n" << readFile(entry.path());
  }
  EXPECT_LE(mostCoresAtOnce.load(), 1U) << "two test cores ran at once";
  const auto left = coresWithPrefix(prefix_);
  EXPECT_LE(left.size(), 1U);
  EXPECT_EQ(left, coresBeforeStop) << "the stop changed the cores";
  for (const auto& [pid, arg] : left) {
    EXPECT_TRUE(record_.startedArgs.count(arg))
        << "core " << arg << " was never answered as started";
  }
  // Every line of helper.log and of the generations it was rotated into is a whole line.
  const std::regex wholeLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\t\[[^\n]*)");
  std::size_t fileLines = 0;
  for (const char* name : {"helper.log", "helper.log.1", "helper.log.2"}) {
    std::istringstream lines(readFile(data_.path() / "Tavrune" / name));
    for (std::string line; std::getline(lines, line); ++fileLines) {
      ++record_.checks;
      EXPECT_TRUE(std::regex_match(line, wholeLine)) << name << " line: " << line;
    }
  }

  // Bounded resources: the busiest moment against the start, and the quiet moment after the
  // load against the start (descriptors and threads) or the middle of the load (memory).
  ASSERT_FALSE(samples.empty());
  ASSERT_TRUE(quiet);
  const ResourceSample& first = *atStart;
  ResourceSample most;
  for (const auto& s : samples) {
    most.rssKiB = std::max(most.rssKiB, s.rssKiB);
    most.threads = std::max(most.threads, s.threads);
    most.descriptors = std::max(most.descriptors, s.descriptors);
  }
  EXPECT_LE(most.descriptors, first.descriptors + 8 + 4 * kClients);
  EXPECT_LE(quiet->descriptors, first.descriptors + kQuietDescriptors)
      << "descriptors left open after the load";
  EXPECT_LE(most.threads, first.threads + 16 + 4 * kClients);
  // Idle pool threads linger for a while after the load: at most one a client on each of the v1
  // routes' two pools (/start and /stop have pools of their own).
  EXPECT_LE(quiet->threads, first.threads + 8 + 2 * kClients);
  // Memory is compared coarsely, from the middle of the load on (when the allocators and the
  // sanitizers' own tables have grown to their working size): steady growth shows, noise does not.
  const std::size_t halfway = samples[samples.size() / 2].rssKiB;
  EXPECT_LE(quiet->rssKiB, halfway + halfway / 4 + 16 * 1024)
      << "the service's memory kept growing in the second half of the load";

  std::size_t requests = 0;
  std::ostringstream figures;
  figures << "race and load, " << seconds << " s, " << kClients << " clients:\n";
  for (const auto& [outcome, count] : record_.outcomes) {
    figures << "  " << outcome << ": " << count << "\n";
    const bool request =
        outcome.rfind("owner exited", 0) != 0 && outcome.find("no connection") == std::string::npos;
    if (request) requests += static_cast<std::size_t>(count);
  }
  for (const auto& [route, elapsed] : record_.slowest) {
    figures << "  slowest " << route << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
  }
  figures << "  requests " << requests << ", invariant checks " << record_.checks.load()
          << ", helper.log lines " << fileLines << "\n  service: rss " << first.rssKiB << " -> "
          << samples[samples.size() / 4].rssKiB << " -> " << samples[samples.size() / 2].rssKiB
          << " -> " << samples[samples.size() * 3 / 4].rssKiB << " -> " << samples.back().rssKiB
          << " KiB (most " << most.rssKiB << ", quiet " << quiet->rssKiB << "), threads "
          << first.threads << " -> " << most.threads << " (quiet " << quiet->threads
          << "), descriptors " << first.descriptors << " -> " << most.descriptors << " (quiet "
          << quiet->descriptors << ")\n";
  std::cout << figures.str();
  EXPECT_GT(record_.outcomes["owner-start started"], 0) << figures.str();
  for (const auto& problem : record_.problems)
    ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace tavrune::testing
