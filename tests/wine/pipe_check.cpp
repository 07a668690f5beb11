// Checks of the Windows named pipes (src/platform/win32/pipes.cpp) with the real API; run under
// Wine by tests/wine/cases/90_pipe_probe.sh. Prints one line per failed check, notes of what the
// system did where Windows and Wine may differ, and "pipe checks: N failed"; the exit status is
// the number of failures (at most 100).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "check_report.h"
#include "pipe_probe/echo_side.h"
#include "pipe_probe/frame.h"
#include "platform/clock.h"
#include "platform/pipes.h"

namespace {

using namespace tavrune;
using namespace tavrune::wine_checks;
using namespace tavrune::platform;
using namespace std::chrono_literals;

// Long enough never to end a call that has what it needs.
constexpr std::chrono::nanoseconds kAmple = 10s;

std::string uniqueName(const std::string& what) {
  return systemPipes().fullName("TavrunePipeCheck_" + std::to_string(::GetCurrentProcessId()) +
                                "_" + what);
}

std::span<const std::byte> bytesOf(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::string readText(PipeStream& stream, std::size_t size) {
  std::string text(size, '\0');
  const Status read =
      stream.readExact(std::as_writable_bytes(std::span(text.data(), size)), kAmple);
  return read.ok() ? text : "<" + read.error().text + ">";
}

std::unique_ptr<PipeListener> listenOn(const std::string& name) {
  auto listener = systemPipes().createListener(name);
  check(listener.ok(), "createListener " + name + ": " + errorOf(listener));
  if (!listener) return nullptr;
  const Status nonBlocking = (*listener)->setNonBlocking();
  check(nonBlocking.ok(), "setNonBlocking: " + errorOf(nonBlocking));
  return std::move(listener).value();
}

void checkNames() {
  PipeServices& pipes = systemPipes();
  check(pipes.fullName("TavrunePipeProbe_1_0") == R"(\\.\pipe\TavrunePipeProbe_1_0)", "fullName");
  struct Case {
    std::string name;
    std::int64_t code;  // 0: usable
  };
  const Case cases[] = {
      {R"(\\.\pipe\TavrunePipeProbe_1_0)", 0},
      {R"(\\server\PIPE\x)", 0},
      {R"(\\.\pipe\)", 123},
      {R"(\\.\pip\abc)", 123},
      {R"(\\\pipe\abc)", 123},
      {"short", 123},
      {std::string(R"(\\.\pipe\a)") + '\0' + "b", 123},
      {R"(\\.\pipe\)" + std::string("\xff"), 1113},
  };
  for (const Case& c : cases) {
    const Status server = pipes.checkServerName(c.name);
    const Status client = pipes.checkClientName(c.name);
    check(codeOf(server) == c.code && codeOf(client) == c.code,
          "name check of '" + c.name + "': " + errorOf(server) + " / " + errorOf(client));
  }
}

void checkRoundTrip() {
  const std::string name = uniqueName("roundtrip");
  auto listener = listenOn(name);
  if (!listener) return;
  auto none = listener->tryAccept();
  check(none.ok() && *none == nullptr, "tryAccept without a client: " + errorOf(none));

  auto client = systemPipes().openClient(name, kAmple);
  check(client.ok(), "openClient: " + errorOf(client));
  if (!client) return;
  auto server = listener->tryAccept();
  check(server.ok() && *server != nullptr, "tryAccept with a client: " + errorOf(server));
  if (!server.ok() || *server == nullptr) return;

  check((*client)->writeAll(bytesOf("PELORIN-"), kAmple).ok() &&
            (*client)->writeAll(bytesOf("PIPE"), kAmple).ok(),
        "client writes");
  check(readText(**server, 12) == "PELORIN-PIPE", "server reads the client's bytes");
  check((*server)->writeAll(bytesOf("echo"), kAmple).ok(), "server writes");
  check(readText(**client, 4) == "echo", "client reads the server's bytes");

  // The accept put a new waiting instance in place: a second client gets in without waiting.
  auto second = systemPipes().openClient(name, kAmple);
  check(second.ok(), "a second client: " + errorOf(second));
  auto secondServer = listener->tryAccept();
  check(secondServer.ok() && *secondServer != nullptr, "second accept: " + errorOf(secondServer));

  client.value().reset();
  const std::string afterClose = readText(**server, 4);
  check(afterClose == "<failed to fill whole buffer>",
        "read after the client closed: " + afterClose);
  const Status late = (*server)->writeAll(bytesOf("late"), kAmple);
  check(!late.ok(), "write after the client closed");
  note("write after the client closed: " + errorOf(late));
}

void checkFirstInstance() {
  const std::string name = uniqueName("first");
  auto first = systemPipes().createListener(name);
  check(first.ok(), "first instance: " + errorOf(first));
  auto second = systemPipes().createListener(name);
  // Windows refuses a second first instance with ERROR_ACCESS_DENIED; Wine lets it through.
  check(second.ok() || codeOf(second) == 5, "second first instance: " + errorOf(second));
  note("a second first instance of one name: " + errorOf(second));
}

void checkMissingPipe() {
  auto client = systemPipes().openClient(uniqueName("nobody"), kAmple);
  check(codeOf(client) == 2, "openClient of a missing pipe: " + errorOf(client));
}

// Client A takes the only waiting instance; client B finds the pipe busy and waits until the
// accept of A has made the next instance.
void checkBusyRetry() {
  const std::string name = uniqueName("busy");
  auto listener = listenOn(name);
  if (!listener) return;
  auto first = systemPipes().openClient(name, kAmple);
  check(first.ok(), "first client: " + errorOf(first));
  auto second =
      std::async(std::launch::async, [&name] { return systemPipes().openClient(name, kAmple); });
  check(second.wait_for(300ms) == std::future_status::timeout,
        "the second client waits while the pipe is busy");
  auto accepted = listener->tryAccept();
  check(accepted.ok() && *accepted != nullptr, "accept of the first: " + errorOf(accepted));
  if (second.wait_for(10s) != std::future_status::ready) {
    check(false, "the second client still waits after the next instance was made");
    std::fflush(stdout);
    std::_Exit(failures);  // its thread cannot be joined
  }
  const auto opened = second.get();
  check(opened.ok(), "second client after the wait: " + errorOf(opened));
}

// A client that came and went before the accept is skipped.
void checkClientThatLeft() {
  const std::string name = uniqueName("left");
  auto listener = listenOn(name);
  if (!listener) return;
  {
    auto gone = systemPipes().openClient(name, kAmple);
    check(gone.ok(), "client that leaves: " + errorOf(gone));
  }
  auto accepted = listener->tryAccept();
  check(accepted.ok(), "accept after a client left: " + errorOf(accepted));
  note(std::string("accept after a client left: ") + (!accepted.ok() ? accepted.error().text
                                                      : *accepted    ? "a connection"
                                                                     : "no client"));
}

// A peer that announces a 4 GiB frame: the probe's echo side refuses it after the four length
// bytes, before reading or allocating anything for the body, and the peer gets nothing back.
void checkFourGibibyteFrame() {
  const std::string name = uniqueName("huge");
  auto listener = listenOn(name);
  if (!listener) return;
  auto peer = systemPipes().openClient(name, kAmple);
  check(peer.ok(), "peer of the 4 GiB frame: " + errorOf(peer));
  if (!peer.ok()) return;
  std::string announced;
  for (const std::byte b : pipe_probe::encodeFrameLength(0xFFFFFFFFU))
    announced.push_back(static_cast<char>(b));
  announced += "body bytes";
  check((*peer)->writeAll(bytesOf(announced), kAmple).ok(), "the peer writes a 4 GiB announcement");
  const Status ended = pipe_probe::runEchoSide(*listener, systemClock(), ::GetCurrentProcessId());
  check(!ended.ok() && ended.error().text == "frame length 4294967295 exceeds the 512-byte limit",
        "echo side on a 4 GiB announcement: " + (ended.ok() ? "ended well" : ended.error().text));
  const std::string back = readText(**peer, 1);
  check(back == "<failed to fill whole buffer>", "the peer got back: " + back);
}

}  // namespace

int main() {
  checkNames();
  checkRoundTrip();
  checkFirstInstance();
  checkMissingPipe();
  checkBusyRetry();
  checkClientThatLeft();
  checkFourGibibyteFrame();
  std::printf("pipe checks: %d failed\n", failures);
  return failures > 100 ? 100 : failures;
}
