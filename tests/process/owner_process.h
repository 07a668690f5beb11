#pragma once
// A real owner process for the end-to-end tests: helperctl in session mode, which runs one
// command per line from its standard input as that same live process and prints each answer's
// body on a line of its own.
//
// `run` sends one command (its words joined by tabs) and returns the line printed for it, or
// nothing when none came within the time limit. `identity` is the process's own pid and start
// time as the service compares them. `end` closes its input, so that it exits, and reaps it; the
// destructor does the same (killing it first when it does not end).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/built_programs.h"

extern char** environ;

namespace tavrune::testing {

class OwnerProcess {
 public:
  // `env` is added to the test's own environment (e.g. "HELPERCTL_EPOCH=1").
  explicit OwnerProcess(std::vector<std::string> env = {}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
      environment.emplace_back(*e);
    for (auto& e : env)
      environment.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : environment)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = tavrune::testsupport::kHelperctlBinary;
    std::string arg1 = "session";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (::posix_spawn(&pid_, arg0.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~OwnerProcess() {
    end(std::chrono::seconds(5));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  OwnerProcess(const OwnerProcess&) = delete;
  OwnerProcess& operator=(const OwnerProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] int pid() const { return pid_; }

  std::optional<std::string> run(const std::vector<std::string>& words,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (input_ < 0) return std::nullopt;
    std::string line;
    for (const auto& word : words) {
      if (!line.empty()) line += '\t';
      line += word;
    }
    line += '\n';
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return std::nullopt;
    }
    return readLine(limit);
  }

  // {"pid":...,"startTime":...}
  std::optional<nlohmann::json> identity() {
    const auto line = run({"identity"});
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line, nullptr, false);
  }

  // Closes the input and waits at most `limit` for the process to exit; true when it has.
  bool end(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (pid_ <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::usleep(10000);
    }
  }

 private:
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace tavrune::testing
