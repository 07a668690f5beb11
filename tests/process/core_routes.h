#pragma once
// What the end-to-end tests of the core routes share: requests to the service on its built-in
// port, and the test core processes that are running.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "process/process_harness.h"
#include "support/built_programs.h"

namespace tavrune::testing {

namespace fs = std::filesystem;
constexpr std::uint16_t kPort = config::kPort;

inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline std::optional<HttpAnswer> post(const std::string& path, const std::string& body = "") {
  return httpExchange(kPort, "POST " + path +
                                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body);
}

inline std::optional<HttpAnswer> start(const std::string& path, const std::string& arg) {
  return post("/start", "{\"path\":" + jsonString(path) + ",\"arg\":" + jsonString(arg) + "}");
}

// Whether GET /logs answers and its body contains `text`.
inline bool logsContain(const std::string& text) {
  const auto logs = httpGet(kPort, "/logs");
  return logs && logs->body.find(text) != std::string::npos;
}

// Whether the service's log ring holds `line` as a whole line (a core's mirrored standard error).
inline bool logsHoldLine(const std::string& line) {
  return logsContain("\n" + line + "\n");
}

// Processes whose command line carries `needle` as an argument.
inline std::vector<int> pidsWithArgument(const std::string& needle) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = readFile(entry.path() / "cmdline");
    std::size_t pos = 0;
    while (pos < cmdline.size()) {
      const std::size_t end = cmdline.find('\0', pos);
      const std::string arg = cmdline.substr(pos, end == std::string::npos ? end : end - pos);
      if (arg == needle) pids.push_back(std::stoi(name));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  return pids;
}

inline std::string sha256sumOf(const std::string& path) {
  FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[65] = {};
  const std::size_t n = std::fread(buffer, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buffer, n);
}

inline std::string uniqueTag(const char* what) {
  std::random_device random;
  return std::string(what) + "-" + std::to_string(random()) + "-" + std::to_string(::getpid());
}

// Keeps replacing the file at `path()` by turns with the admitted test core and with another
// program (mkdir), each time by an atomic rename, until it is destroyed. The other program, if it
// ever runs with `marker()` as its argument, leaves that directory behind.
class SwappedCore {
 public:
  SwappedCore() {
    // Others may search the folder, so that the other program's digest is told.
    std::filesystem::permissions(work_.path(), std::filesystem::perms(0755));
    std::filesystem::copy_file(tavrune::testsupport::kTestcoreBinary, work_.path() / "admitted");
    std::filesystem::copy_file("/usr/bin/mkdir", work_.path() / "other");
    swapper_ = std::thread([this] {
      int round = 0;
      while (!done_) {
        const char* from = (round++ % 2 == 0) ? "admitted" : "other";
        const fs::path staged = work_.path() / "staged";
        fs::copy_file(work_.path() / from, staged, fs::copy_options::overwrite_existing);
        fs::rename(staged, path());
      }
    });
  }
  ~SwappedCore() {
    done_ = true;
    swapper_.join();
  }
  SwappedCore(const SwappedCore&) = delete;
  SwappedCore& operator=(const SwappedCore&) = delete;

  [[nodiscard]] fs::path path() const { return work_.path() / "core"; }
  [[nodiscard]] fs::path marker() const { return work_.path() / "the-other-program-ran"; }

 private:
  TempDir work_;
  std::atomic<bool> done_{false};
  std::thread swapper_;
};

}  // namespace tavrune::testing
