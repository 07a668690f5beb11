#pragma once
// What the end-to-end tests of the core routes share: requests to the service on its built-in
// port, and the test core processes that are running.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "build_config.h"
#include "process/process_harness.h"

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

}  // namespace tavrune::testing
