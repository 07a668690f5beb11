// helperctl: talks to the helper service's API as the GUI client does, for a person diagnosing
// the service and for the end-to-end tests.
//
//   helperctl [-p PORT] [-i] COMMAND ...
//
//   ping                      GET /ping (the admitted digest; -i shows the boot-epoch headers)
//   logs                      GET /logs
//   start PATH ARG            POST /start
//   stop                      POST /stop
//   owner-start SESSION GENERATION PATH ARG [STALE_CORE_JSON]
//   owner-stop SESSION GENERATION [CORE_JSON]
//                             POST /owner-start or /owner-stop as this very process: ownerPid and
//                             ownerStartTime are helperctl's own (its creation time in the units
//                             the service compares), expectedHelperBootEpoch is read from /ping
//                             first unless HELPERCTL_EPOCH is set
//   identity                  prints this process's {"pid":...,"startTime":...}
//   session                   reads commands (as above, one per line, words separated by tabs)
//                             from standard input and runs each as this same process, so that one
//                             live owner can start, wait and stop; ends at end of input
//
// The answer's body is printed as it came, followed by a line break; -i prints the status line
// and headers before it. The exit status is 0 for an HTTP 200 answer, 1 for any other status and
// 2 when the service could not be reached or the command was malformed.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "platform/process_info.h"
#include "platform/processes.h"
#include "platform/system.h"

namespace {

namespace asio = boost::asio;
using nlohmann::json;

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

struct Options {
  std::uint16_t port = tavrune::config::kPort;
  bool showHead = false;
};

std::optional<Answer> exchange(const Options& options, const std::string& method,
                               const std::string& path, const std::optional<std::string>& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), options.port}, ec);
  if (ec) {
    std::cerr << "helperctl: cannot reach 127.0.0.1:" << options.port << ": " << ec.message()
              << "\n";
    return std::nullopt;
  }
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(options.port) +
                        "\r\nConnection: close\r\n";
  if (body) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
               "\r\n\r\n" + *body;
  } else {
    request += "Content-Length: 0\r\n\r\n";
  }
  asio::write(socket, asio::buffer(request), ec);
  std::string raw;
  asio::read(socket, asio::dynamic_buffer(raw), ec);
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.size() < 12) {
    std::cerr << "helperctl: no answer from the service\n";
    return std::nullopt;
  }
  Answer answer;
  answer.status = std::atoi(raw.c_str() + 9);
  answer.head = raw.substr(0, headEnd);
  answer.body = raw.substr(headEnd + 4);
  return answer;
}

// This process as an owner names itself: its id and creation time.
std::optional<std::pair<std::uint32_t, std::uint64_t>> ownIdentity() {
  const std::uint32_t pid = tavrune::platform::currentProcessId();
  auto self = tavrune::platform::realSystem().processes.open(
      pid, tavrune::platform::ProcessAccess::QueryLimitedInformation);
  if (!self) {
    std::cerr << "helperctl: cannot open this process: " << self.error().text << "\n";
    return std::nullopt;
  }
  auto startTime = self.value()->creationTime();
  if (!startTime) {
    std::cerr << "helperctl: cannot read this process's start time: " << startTime.error().text
              << "\n";
    return std::nullopt;
  }
  return std::pair{pid, startTime.value()};
}

std::optional<std::uint64_t> expectedEpoch(const Options& options) {
  if (const char* fixed = std::getenv("HELPERCTL_EPOCH")) return std::strtoull(fixed, nullptr, 10);
  const auto ping = exchange(options, "GET", "/ping", std::nullopt);
  if (!ping) return std::nullopt;
  const std::string name = "\r\nx-pelorin-helper-boot-epoch: ";
  const auto at = ping->head.find(name);
  if (at == std::string::npos) {
    std::cerr << "helperctl: /ping carried no boot epoch\n";
    return std::nullopt;
  }
  return std::strtoull(ping->head.c_str() + at + name.size(), nullptr, 10);
}

std::optional<json> parseJsonArgument(const std::string& text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    std::cerr << "helperctl: not JSON: " << text << "\n";
    return std::nullopt;
  }
  return value;
}

int printAnswer(const Options& options, const std::optional<Answer>& answer) {
  if (!answer) return 2;
  if (options.showHead) std::cout << answer->head << "\r\n\r\n";
  std::cout << answer->body << "\n" << std::flush;
  return answer->status == 200 ? 0 : 1;
}

int usage() {
  std::cerr << "usage: helperctl [-p PORT] [-i] ping | logs | start PATH ARG | stop | identity |\n"
               "       owner-start SESSION GENERATION PATH ARG [STALE_CORE_JSON] |\n"
               "       owner-stop SESSION GENERATION [CORE_JSON] | session\n";
  return 2;
}

int run(const Options& options, const std::vector<std::string>& words);

int runSession(const Options& options) {
  std::string line;
  int last = 0;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // Every tab separates two words, so that an empty word (an empty ARG) can be given, also
    // as the last one.
    std::vector<std::string> words;
    std::size_t from = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', from);
      words.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    last = run(options, words);
  }
  return last;
}

int run(const Options& options, const std::vector<std::string>& words) {
  if (words.empty()) return usage();
  const std::string& command = words[0];
  const std::size_t n = words.size();
  if (command == "ping" && n == 1)
    return printAnswer(options, exchange(options, "GET", "/ping", {}));
  if (command == "logs" && n == 1)
    return printAnswer(options, exchange(options, "GET", "/logs", {}));
  if (command == "stop" && n == 1)
    return printAnswer(options, exchange(options, "POST", "/stop", {}));
  if (command == "start" && n == 3) {
    const json body = {{"path", words[1]}, {"arg", words[2]}};
    return printAnswer(options, exchange(options, "POST", "/start", body.dump()));
  }
  if (command == "identity" && n == 1) {
    const auto self = ownIdentity();
    if (!self) return 2;
    std::cout << json{{"pid", self->first}, {"startTime", self->second}}.dump() << "\n";
    return 0;
  }
  if (command == "session" && n == 1) return runSession(options);
  const bool ownerStart = command == "owner-start" && (n == 5 || n == 6);
  const bool ownerStop = command == "owner-stop" && (n == 3 || n == 4);
  if (!ownerStart && !ownerStop) return usage();

  const auto self = ownIdentity();
  const auto epoch = expectedEpoch(options);
  if (!self || !epoch) return 2;
  json body = {{"sessionId", words[1]},
               {"ownerPid", self->first},
               {"ownerStartTime", self->second},
               {"ownerGeneration", std::strtoull(words[2].c_str(), nullptr, 10)},
               {"expectedHelperBootEpoch", *epoch}};
  if (ownerStart) {
    body["path"] = words[3];
    body["arg"] = words[4];
    if (n == 6) {
      const auto stale = parseJsonArgument(words[5]);
      if (!stale) return 2;
      body["staleCore"] = *stale;
    }
    return printAnswer(options, exchange(options, "POST", "/owner-start", body.dump()));
  }
  if (n == 4) {
    const auto core = parseJsonArgument(words[3]);
    if (!core) return 2;
    body["core"] = *core;
  }
  return printAnswer(options, exchange(options, "POST", "/owner-stop", body.dump()));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (words.empty() && arg == "-p" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (words.empty() && arg == "-i") {
      options.showHead = true;
    } else {
      words.push_back(arg);
    }
  }
  return run(options, words);
}
