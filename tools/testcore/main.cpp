// testcore: the project's controllable stand-in for the proxy engine, driven by its one argument.
//
// An argument whose first step is one of the step names below is a step list: steps separated
// by ';' and run in order; after the last one the core runs until it is ended. Any other
// argument, the empty one included, makes it write these three lines to standard error and run
// until it is ended:
//   testcore: started
//   testcore: argc={argc}
//   testcore: arg={argv[1]}
//
// Steps:
//   err:TEXT     write TEXT to standard error, escapes decoded, no line break added
//   sleep:MS     sleep MS milliseconds
//   exit:CODE    exit at once with CODE
//   listen:PORT  listen on 127.0.0.1:PORT (0: any free port) and write "listening={port}\n";
//                connections are accepted and closed in the background until the core ends
//   args         write "argc={argc}\n", then "argv[{i}]={argv[i]}\n" for every argument
//   fds          write "fds={fd} {fd} ...\n", the open descriptors in ascending order (Linux,
//                from /proc/self/fd), or "fds=unsupported\n" elsewhere
//   cwd          write "cwd={working folder}\n" (Windows: GetCurrentDirectoryW, as UTF-8)
//   env:NAME     write "{NAME}={value}\n", or "{NAME} is not set\n" (Windows: as UTF-8, the
//                name in any case)
//   console      write "console window=yes\n" when the core's console has a window
//                (GetConsoleWindow), else "console window=no\n" (always "no" off Windows)
//
// Escapes, allowed in every step: \n \r \t \\, \; for a ';' that does not end the step, and
// \xHH for the byte with the hexadecimal value HH (any byte, so that a test can write text that
// is not UTF-8). Standard error is written in binary mode, so "\n" stays one byte on Windows.
//
// A malformed step writes "testcore: bad step '{step}'\n" and exits with code 2; a listen that
// fails writes "testcore: listen:{port} failed: {reason}\n" and exits with code 3.
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr std::array<std::string_view, 9> kStepNames{"err", "sleep", "exit", "listen", "args",
                                                     "fds", "cwd",   "env",  "console"};

void writeError(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void exitNow(int code) {
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void runUntilEnded() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// The steps of `arg` split at every ';' that is not escaped, escapes still in place.
std::vector<std::string> splitSteps(std::string_view arg) {
  std::vector<std::string> steps(1);
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] == ';') {
      steps.emplace_back();
    } else {
      steps.back() += arg[i];
      if (arg[i] == '\\' && i + 1 < arg.size()) steps.back() += arg[++i];
    }
  }
  return steps;
}

std::optional<int> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<std::string> decodeEscapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case ';':
        out += ';';
        break;
      case 'x': {
        if (i + 2 >= text.size()) return std::nullopt;
        const auto high = hexDigit(text[i + 1]);
        const auto low = hexDigit(text[i + 2]);
        if (!high || !low) return std::nullopt;
        out += static_cast<char>(*high * 16 + *low);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

boost::asio::io_context& ioContext() {
  static boost::asio::io_context context;
  return context;
}

void listenOn(std::uint16_t port) {
  using boost::asio::ip::tcp;
  auto acceptor = std::make_shared<tcp::acceptor>(ioContext());
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  boost::system::error_code error;
  acceptor->open(endpoint.protocol(), error);
  if (!error) acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) {
    writeError("testcore: listen:" + std::to_string(port) + " failed: " + error.message() + "\n");
    exitNow(3);
  }
  writeError("listening=" + std::to_string(acceptor->local_endpoint().port()) + "\n");
  std::thread([acceptor] {
    for (;;) {
      tcp::socket socket(ioContext());
      boost::system::error_code acceptError;
      acceptor->accept(socket, acceptError);
      if (acceptError) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
}

void writeArgs(int argc, char** argv) {
  std::string text = "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) {
    text += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
  }
  writeError(text);
}

void writeDescriptors() {
#ifdef __linux__
  namespace fs = std::filesystem;
  std::error_code error;
  // The listing's own descriptor shows up in it, as a link to the listed directory.
  const fs::path listed = fs::canonical("/proc/self/fd", error);
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError) == listed) continue;
    if (const auto fd = parseNumber<int>(entry.path().filename().string())) fds.push_back(*fd);
  }
  std::sort(fds.begin(), fds.end());
  std::string text = "fds=";
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (i != 0) text += ' ';
    text += std::to_string(fds[i]);
  }
  writeError(text + "\n");
#else
  writeError("fds=unsupported\n");
#endif
}

#ifdef _WIN32
std::string utf8Of(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring wideOf(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}
#endif

void writeWorkingFolder() {
#ifdef _WIN32
  std::wstring folder(::GetCurrentDirectoryW(0, nullptr), L'\0');
  folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  writeError("cwd=" + utf8Of(folder) + "\n");
#else
  std::string folder(4096, '\0');
  if (::getcwd(folder.data(), folder.size()) == nullptr) return writeError("cwd unknown\n");
  folder.resize(std::char_traits<char>::length(folder.c_str()));
  writeError("cwd=" + folder + "\n");
#endif
}

void writeVariable(const std::string& name) {
#ifdef _WIN32
  const std::wstring wideName = wideOf(name);
  const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return writeError(name + " is not set\n");
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wideName.c_str(), value.data(), size));
  writeError(name + "=" + utf8Of(value) + "\n");
#else
  const char* value = std::getenv(name.c_str());
  writeError(value == nullptr ? name + " is not set\n" : name + "=" + value + "\n");
#endif
}

void writeConsoleWindow() {
#ifdef _WIN32
  const bool window = ::GetConsoleWindow() != nullptr;
#else
  const bool window = false;
#endif
  writeError(window ? "console window=yes\n" : "console window=no\n");
}

[[noreturn]] void badStep(std::string_view step) {
  writeError("testcore: bad step '" + std::string(step) + "'\n");
  exitNow(2);
}

void runStep(std::string_view step, int argc, char** argv) {
  const std::size_t colon = step.find(':');
  const std::string_view name = step.substr(0, colon);
  if (colon == std::string_view::npos) {
    if (name == "args") return writeArgs(argc, argv);
    if (name == "fds") return writeDescriptors();
    if (name == "cwd") return writeWorkingFolder();
    if (name == "console") return writeConsoleWindow();
    badStep(step);
  }
  const std::optional<std::string> value = decodeEscapes(step.substr(colon + 1));
  if (!value) badStep(step);
  if (name == "err") return writeError(*value);
  if (name == "env") return writeVariable(*value);
  if (name == "sleep") {
    const auto ms = parseNumber<std::uint32_t>(*value);
    if (!ms) badStep(step);
    return std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  }
  if (name == "exit") {
    const auto code = parseNumber<std::uint32_t>(*value);
    if (!code) badStep(step);
    exitNow(static_cast<int>(*code));
  }
  if (name == "listen") {
    const auto port = parseNumber<std::uint16_t>(*value);
    if (!port) badStep(step);
    return listenOn(*port);
  }
  badStep(step);
}

bool isStepList(const std::vector<std::string>& steps) {
  const std::string_view first = steps.front();
  const std::string_view name = first.substr(0, first.find(':'));
  return std::find(kStepNames.begin(), kStepNames.end(), name) != kStepNames.end();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::string_view arg = argc > 1 ? argv[1] : "";
  const std::vector<std::string> steps = splitSteps(arg);
  if (!isStepList(steps)) {
    writeError("testcore: started\ntestcore: argc=" + std::to_string(argc) +
               "\ntestcore: arg=" + std::string(arg) + "\n");
    runUntilEnded();
  }
  for (const auto& step : steps)
    runStep(step, argc, argv);
  runUntilEnded();
}
