// startup_probe: how long a server takes from exec to being ready, over several runs.
//
//   startup_probe --runs N --port P --path /ping [--notify] -- PROGRAM [ARGS...]
//
// Each run starts PROGRAM with posix_spawn (environment inherited; with --notify also
// NOTIFY_SOCKET naming a Unix datagram socket of this probe) and records, from just before the
// spawn, the time until the datagram "READY=1" arrives (with --notify) or until 127.0.0.1:{P}
// first accepts a connection (without it: a server without the notify protocol is ready once it
// listens), and the time until GET {path} on that port is first answered with status 200,
// spinning on fresh connections.
// It then sends SIGTERM and waits for the exit (SIGKILL after 10 s) before the next run.
//
// Prints {"readyMs":[...],"firstAnswerMs":[...],"problem":""} to standard output; exits 1 when
// a run did not become ready within 10 s, 2 on bad arguments.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http.h"

extern char** environ;

namespace {

using tavrune::bench::Clock;
using tavrune::bench::millisSince;

constexpr auto kReadyLimit = std::chrono::seconds(10);

class NotifySocket {
 public:
  NotifySocket() {
    path_ = (std::filesystem::temp_directory_path() /
             ("tavrune-bench-notify-" + std::to_string(::getpid())))
                .string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // The arrival time of the next "READY=1" datagram; other datagrams are skipped.
  std::optional<Clock::time_point> waitReady(Clock::time_point deadline) const {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char datagram[256];
      const ssize_t n = ::recv(fd_, datagram, sizeof datagram, 0);
      const auto at = Clock::now();
      if (n > 0 && std::string_view(datagram, static_cast<std::size_t>(n)) == "READY=1") {
        return at;
      }
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

void endChild(pid_t child) {
  ::kill(child, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (::waitpid(child, nullptr, WNOHANG) == child) return;
    ::usleep(2000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 0;
  std::uint16_t port = 0;
  std::string path = "/";
  bool notify = false;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--notify") {
      notify = true;
    } else if (i + 1 < argc && arg == "--runs") {
      runs = std::stoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--port") {
      port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else if (i + 1 < argc && arg == "--path") {
      path = argv[++i];
    } else {
      command.clear();
      break;
    }
  }
  if (runs <= 0 || port == 0 || command.empty()) {
    std::cerr << "usage: startup_probe --runs N --port P --path PATH [--notify] -- PROGRAM ...\n";
    return 2;
  }

  NotifySocket socket;
  if (notify && !socket.valid()) {
    std::cerr << "startup_probe: cannot create the notify socket\n";
    return 2;
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) environment.emplace_back(*e);
  }
  if (notify) environment.push_back("NOTIFY_SOCKET=" + socket.path());
  std::vector<char*> envp;
  for (auto& e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> childArgv;
  for (auto& word : command)
    childArgv.push_back(word.data());
  childArgv.push_back(nullptr);

  std::vector<double> readyMs;
  std::vector<double> firstAnswerMs;
  std::string problem;
  for (int run = 0; run < runs && problem.empty(); ++run) {
    pid_t child = -1;
    const auto begin = Clock::now();
    if (::posix_spawn(&child, childArgv[0], nullptr, nullptr, childArgv.data(), envp.data()) != 0) {
      problem = "cannot start " + command[0];
      break;
    }
    const auto deadline = begin + kReadyLimit;
    const auto ready =
        notify ? socket.waitReady(deadline)
               : tavrune::bench::spinUntil(
                     [&] { return tavrune::bench::acceptsConnection(port); },
                     std::chrono::duration_cast<std::chrono::milliseconds>(deadline - begin));
    if (!ready) problem = notify ? "no READY=1 within 10 s" : "not listening within 10 s";
    if (ready) readyMs.push_back(millisSince(begin, *ready));
    if (problem.empty()) {
      const auto answered = tavrune::bench::spinUntil(
          [&] { return tavrune::bench::answersGet(port, path); },
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!answered) problem = "no answer to GET " + path + " within 10 s";
      if (answered) firstAnswerMs.push_back(millisSince(begin, *answered));
    }
    endChild(child);
  }
  std::cout << nlohmann::json{{"readyMs", readyMs},
                              {"firstAnswerMs", firstAnswerMs},
                              {"problem", problem}}
                   .dump()
            << "\n";
  return problem.empty() ? 0 : 1;
}
