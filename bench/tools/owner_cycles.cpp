// owner_cycles: runs owner-start / owner-stop cycles against the service as one live owner (this
// process: its own pid and start time), and the same work done directly as the reference.
//
//   owner_cycles --port P --core PATH --core-port CP --cycles N [--rss-pid PID --rss-at A,B,...]
//                [--reference-cycles M] [--settle-ms S]
//
// A cycle is POST /owner-start (generation i, the core started with the argument
// "listen:{CP}") answered "started", then POST /owner-stop answered "stopped", on one keep-alive
// connection. Per cycle it records the owner-start answer time, the time from sending owner-start
// until the core accepts a connection on CP (spun for on a second thread), and the owner-stop
// answer time. After the cycles named by --rss-at it reads the resident memory of --rss-pid.
// Cycles alternate between two moments of the stop: odd-numbered cycles send owner-stop as soon
// as the core has accepted, even-numbered ones S ms later (default 10), when the core's threads
// have gone idle, as a core's have by the time anyone stops it; the reference alternates the
// same way. A core stopped at once is usually still finishing that accept on one processor and
// ends faster than one whose threads sleep on several.
//
// The reference cycle does the unavoidable part directly: SHA-256 of the core file (64 KiB
// reads), posix_spawn of the core with the same argument, the same wait until it accepts, then
// SIGKILL and waitpid.
//
// Prints one JSON object with every sample (milliseconds) to standard output; exits 0 when all
// cycles were answered as expected, 1 otherwise (the JSON then says what went wrong), 2 on bad
// arguments.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http.h"
#include "platform/process_info.h"
#include "platform/processes.h"
#include "platform/sha256.h"
#include "platform/system.h"

extern char** environ;

namespace {

using nlohmann::json;
using tavrune::bench::Clock;
using tavrune::bench::millisSince;

struct Options {
  std::uint16_t port = 0;
  std::string core;
  std::uint16_t corePort = 0;
  int cycles = 0;
  int referenceCycles = 0;
  int rssPid = 0;
  int settleMs = 10;
  std::vector<int> rssAt;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--port") {
      o.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "--core") {
      o.core = value;
    } else if (name == "--core-port") {
      o.corePort = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "--cycles") {
      o.cycles = std::stoi(value);
    } else if (name == "--reference-cycles") {
      o.referenceCycles = std::stoi(value);
    } else if (name == "--settle-ms") {
      o.settleMs = std::stoi(value);
    } else if (name == "--rss-pid") {
      o.rssPid = std::stoi(value);
    } else if (name == "--rss-at") {
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        o.rssAt.push_back(std::stoi(item));
    } else {
      return std::nullopt;
    }
  }
  if (o.port == 0 || o.core.empty() || o.corePort == 0 || o.cycles < 0 || o.settleMs < 0) {
    return std::nullopt;
  }
  return o;
}

std::optional<long> residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// The time the core first accepts a connection, spun for on a thread of its own from its start.
class ListeningProbe {
 public:
  explicit ListeningProbe(std::uint16_t port)
      : thread_([this, port] {
          at_ = tavrune::bench::spinUntil(
              [port] { return tavrune::bench::acceptsConnection(port); }, std::chrono::seconds(5));
        }) {}
  ~ListeningProbe() {
    if (thread_.joinable()) thread_.join();
  }
  ListeningProbe(const ListeningProbe&) = delete;
  ListeningProbe& operator=(const ListeningProbe&) = delete;

  std::optional<Clock::time_point> wait() {
    thread_.join();
    return at_;
  }

 private:
  std::optional<Clock::time_point> at_;
  std::thread thread_;
};

std::string statusOf(const tavrune::bench::Answer& answer) {
  const json body = json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("status") || !body["status"].is_string()) return "";
  return body["status"].get<std::string>();
}

struct Samples {
  std::vector<double> startMs;
  std::vector<double> runningMs;
  std::vector<double> stopMs;         // stopped as soon as the core accepted
  std::vector<double> settledStopMs;  // stopped once the core had settled
};

// Odd-numbered cycles stop at once; even-numbered ones after the settle time.
bool settlesBeforeStop(int cycle) {
  return cycle % 2 == 0;
}

void waitBeforeStop(const Options& o, int cycle) {
  if (settlesBeforeStop(cycle)) std::this_thread::sleep_for(std::chrono::milliseconds(o.settleMs));
}

void addStop(Samples& samples, int cycle, double ms) {
  (settlesBeforeStop(cycle) ? samples.settledStopMs : samples.stopMs).push_back(ms);
}

json toJson(const Samples& s) {
  return json{{"startMs", s.startMs},
              {"runningMs", s.runningMs},
              {"stopMs", s.stopMs},
              {"settledStopMs", s.settledStopMs}};
}

// The service cycles; `problem` is set at the first cycle that did not go as expected.
Samples serviceCycles(const Options& o, std::map<std::string, long>& rss, std::string& problem) {
  Samples samples;
  const std::uint32_t pid = tavrune::platform::currentProcessId();
  auto self = tavrune::platform::realSystem().processes.open(
      pid, tavrune::platform::ProcessAccess::QueryLimitedInformation);
  if (!self) {
    problem = "cannot open this process: " + self.error().text;
    return samples;
  }
  const auto startTime = self.value()->creationTime();
  if (!startTime) {
    problem = "cannot read this process's start time: " + startTime.error().text;
    return samples;
  }
  tavrune::bench::KeepAliveClient client(o.port);
  if (!client.connect()) {
    problem = "cannot connect to the service";
    return samples;
  }
  const auto ping = client.exchange("GET", "/ping");
  const auto epochText = ping ? ping->header("x-pelorin-helper-boot-epoch") : std::nullopt;
  if (!epochText) {
    problem = "no boot epoch from /ping";
    return samples;
  }
  const std::uint64_t epoch = std::stoull(*epochText);

  for (int i = 1; i <= o.cycles; ++i) {
    const json identity = {{"sessionId", "bench"},
                           {"ownerPid", pid},
                           {"ownerStartTime", startTime.value()},
                           {"ownerGeneration", i},
                           {"expectedHelperBootEpoch", epoch}};
    json startBody = identity;
    startBody["path"] = o.core;
    startBody["arg"] = "listen:" + std::to_string(o.corePort);

    ListeningProbe probe(o.corePort);
    const auto sent = Clock::now();
    const auto started = client.exchange("POST", "/owner-start", startBody.dump());
    const auto answeredAt = Clock::now();
    const auto listening = probe.wait();
    if (!started || statusOf(*started) != "started") {
      problem = "cycle " + std::to_string(i) +
                ": owner-start answered: " + (started ? started->body : "nothing");
      return samples;
    }
    if (!listening) {
      problem = "cycle " + std::to_string(i) + ": the core never accepted on its port";
      return samples;
    }
    waitBeforeStop(o, i);
    const auto stopSent = Clock::now();
    const auto stopped = client.exchange("POST", "/owner-stop", identity.dump());
    const auto stoppedAt = Clock::now();
    if (!stopped || statusOf(*stopped) != "stopped") {
      problem = "cycle " + std::to_string(i) +
                ": owner-stop answered: " + (stopped ? stopped->body : "nothing");
      return samples;
    }
    samples.startMs.push_back(millisSince(sent, answeredAt));
    samples.runningMs.push_back(millisSince(sent, *listening));
    addStop(samples, i, millisSince(stopSent, stoppedAt));
    if (o.rssPid != 0 && std::find(o.rssAt.begin(), o.rssAt.end(), i) != o.rssAt.end()) {
      if (const auto kib = residentKiB(o.rssPid)) rss[std::to_string(i)] = *kib;
    }
  }
  return samples;
}

bool hashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto hasher = tavrune::platform::newSha256();
  bool ok = static_cast<bool>(hasher);
  static std::array<std::byte, 65536> chunk;
  while (ok) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = static_cast<bool>(
        hasher.value()->update(std::span(chunk).first(static_cast<std::size_t>(n))));
  }
  ::close(fd);
  return ok && static_cast<bool>(hasher.value()->finish());
}

Samples referenceCycles(const Options& o, std::string& problem) {
  Samples samples;
  std::string arg0 = o.core;
  std::string arg1 = "listen:" + std::to_string(o.corePort);
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  for (int i = 1; i <= o.referenceCycles; ++i) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ListeningProbe probe(o.corePort);
    const auto begin = Clock::now();
    pid_t child = -1;
    const bool hashed = hashFile(o.core);
    const int spawned = ::posix_spawn(&child, o.core.c_str(), &actions, nullptr, argv, environ);
    const auto spawnedAt = Clock::now();
    ::posix_spawn_file_actions_destroy(&actions);
    const auto listening = probe.wait();
    if (!hashed || spawned != 0 || !listening) {
      if (spawned == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
      problem = "reference cycle " + std::to_string(i) + " failed";
      return samples;
    }
    waitBeforeStop(o, i);
    const auto killAt = Clock::now();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto reapedAt = Clock::now();
    samples.startMs.push_back(millisSince(begin, spawnedAt));
    samples.runningMs.push_back(millisSince(begin, *listening));
    addStop(samples, i, millisSince(killAt, reapedAt));
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parseOptions(argc, argv);
  if (!options) {
    std::cerr << "usage: owner_cycles --port P --core PATH --core-port CP --cycles N "
                 "[--rss-pid PID --rss-at A,B] [--reference-cycles M] [--settle-ms S]\n";
    return 2;
  }
  std::map<std::string, long> rss;
  std::string problem;
  const Samples service = serviceCycles(*options, rss, problem);
  Samples reference;
  if (problem.empty()) reference = referenceCycles(*options, problem);
  const json out = {{"service", toJson(service)},
                    {"reference", toJson(reference)},
                    {"rssKiB", rss},
                    {"problem", problem}};
  std::cout << out.dump() << "\n";
  return problem.empty() ? 0 : 1;
}
