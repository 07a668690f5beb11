// Checks of the Windows named pipes (src/platform/win32/pipes.cpp) with the real API; run under
// Wine by tests/wine/cases/90_pipe_probe.sh. Prints one line per failed check, notes of what the
// system did where Windows and Wine may differ, and "pipe checks: N failed"; the exit status is
// the number of failures (at most 100).
//
//   pipe_check.exe                      run the checks
//   pipe_check.exe connect NAME EVENT   another process at the client end of pipe NAME: opens
//                                       it, sets the named event EVENT, sends nothing and reads
//                                       until the end; exits 0 when it got no byte
//   pipe_check.exe serve NAME EVENT     another process at the server end of pipe NAME: creates
//                                       it (one instance), sets EVENT, waits for one client and
//                                       reads until the end; exits 0 when it got no byte
//
// Wine makes no access checks, so the instances' DACL is shown as built: read back from the pipe.
#include <windows.h>

#include <aclapi.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "check_report.h"
#include "pipe_probe/frame.h"
#include "pipe_probe/pipe_probe.h"
#include "pipe_probe/probe_worker.h"
#include "platform/clock.h"
#include "platform/pipes.h"
#include "platform/system.h"
#include "platform/threads.h"

namespace {

using namespace tavrune;
using namespace tavrune::wine_checks;
using namespace tavrune::platform;
using namespace std::chrono_literals;

// Long enough never to end a call that has what it needs.
constexpr std::chrono::nanoseconds kAmple = 10s;

std::string uniqueName(const std::string& what) {
  return realSystem().pipes.fullName("TavrunePipeCheck_" + std::to_string(::GetCurrentProcessId()) +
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
  auto listener = realSystem().pipes.createListener(name);
  check(listener.ok(), "createListener " + name + ": " + errorOf(listener));
  if (!listener) return nullptr;
  const Status nonBlocking = (*listener)->setNonBlocking();
  check(nonBlocking.ok(), "setNonBlocking: " + errorOf(nonBlocking));
  return std::move(listener).value();
}

void checkNames() {
  PipeServices& pipes = realSystem().pipes;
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

  auto client = realSystem().pipes.openClient(name, kAmple);
  check(client.ok(), "openClient: " + errorOf(client));
  if (!client) return;
  auto server = listener->tryAccept();
  check(server.ok() && *server != nullptr, "tryAccept with a client: " + errorOf(server));
  if (!server.ok() || *server == nullptr) return;
  const auto serverOfClient = (*client)->peerProcessId();
  const auto clientOfServer = (*server)->peerProcessId();
  check(serverOfClient.ok() && *serverOfClient == ::GetCurrentProcessId(),
        "the client end names this process as its server: " + errorOf(serverOfClient));
  check(clientOfServer.ok() && *clientOfServer == ::GetCurrentProcessId(),
        "the server end names this process as its client: " + errorOf(clientOfServer));

  check((*client)->writeAll(bytesOf("PELORIN-"), kAmple).ok() &&
            (*client)->writeAll(bytesOf("PIPE"), kAmple).ok(),
        "client writes");
  check(readText(**server, 12) == "PELORIN-PIPE", "server reads the client's bytes");
  check((*server)->writeAll(bytesOf("echo"), kAmple).ok(), "server writes");
  check(readText(**client, 4) == "echo", "client reads the server's bytes");

  // The accept put a new waiting instance in place: a second client gets in without waiting.
  auto second = realSystem().pipes.openClient(name, kAmple);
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
  auto first = realSystem().pipes.createListener(name);
  check(first.ok(), "first instance: " + errorOf(first));
  auto second = realSystem().pipes.createListener(name);
  // Windows refuses a second first instance with ERROR_ACCESS_DENIED; Wine lets it through.
  check(second.ok() || codeOf(second) == 5, "second first instance: " + errorOf(second));
  note("a second first instance of one name: " + errorOf(second));
}

void checkMissingPipe() {
  auto client = realSystem().pipes.openClient(uniqueName("nobody"), kAmple);
  check(codeOf(client) == 2, "openClient of a missing pipe: " + errorOf(client));
}

// Client A takes the only waiting instance; client B finds the pipe busy and waits until the
// accept of A has made the next instance.
void checkBusyRetry() {
  const std::string name = uniqueName("busy");
  auto listener = listenOn(name);
  if (!listener) return;
  auto first = realSystem().pipes.openClient(name, kAmple);
  check(first.ok(), "first client: " + errorOf(first));
  auto second = std::async(std::launch::async,
                           [&name] { return realSystem().pipes.openClient(name, kAmple); });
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
    auto gone = realSystem().pipes.openClient(name, kAmple);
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
  auto peer = realSystem().pipes.openClient(name, kAmple);
  check(peer.ok(), "peer of the 4 GiB frame: " + errorOf(peer));
  if (!peer.ok()) return;
  std::string announced;
  for (const std::byte b : pipe_probe::encodeFrameLength(0xFFFFFFFFU))
    announced.push_back(static_cast<char>(b));
  announced += "body bytes";
  check((*peer)->writeAll(bytesOf(announced), kAmple).ok(), "the peer writes a 4 GiB announcement");
  const Status ended =
      pipe_probe::runEchoSide(*listener, realSystem().clock, ::GetCurrentProcessId());
  check(!ended.ok() && ended.error().text == "frame length 4294967295 exceeds the 512-byte limit",
        "echo side on a 4 GiB announcement: " + (ended.ok() ? "ended well" : ended.error().text));
  const std::string back = readText(**peer, 1);
  check(back == "<failed to fill whole buffer>", "the peer got back: " + back);
}

std::wstring wideAscii(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

std::wstring ownPath() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return buffer;
}

// This program started again in one of its peer roles, with an event it sets when it is in
// place.
class PeerProcess {
 public:
  PeerProcess(const std::string& role, const std::string& pipeName, const std::string& what) {
    const std::string event =
        "Local\\TavrunePipeCheck_" + std::to_string(::GetCurrentProcessId()) + "_" + what;
    ready_ = ::CreateEventW(nullptr, TRUE, FALSE, wideAscii(event).c_str());
    std::wstring commandLine =
        L"\"" + ownPath() + L"\" " + wideAscii(role + " " + pipeName + " " + event);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    BOOL started = FALSE;
    // Wine's CreateProcessW now and then fails with ERROR_INTERNAL_ERROR while other prefixes
    // are busy; such a start is tried again.
    for (int attempt = 0; attempt < 4 && !started; ++attempt) {
      started = ::CreateProcessW(ownPath().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                                 nullptr, nullptr, &startup, &process_);
      if (!started && ::GetLastError() != ERROR_INTERNAL_ERROR) break;
      if (!started) ::Sleep(100);
    }
    check(started != 0, "start the " + role + " peer: error " + std::to_string(::GetLastError()));
    if (started) ::CloseHandle(process_.hThread);
    inPlace_ =
        started && ready_ != nullptr && ::WaitForSingleObject(ready_, 10'000) == WAIT_OBJECT_0;
    check(inPlace_, "the " + role + " peer is in place");
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (process_.hProcess != nullptr) {
      if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(process_.hProcess, 99);
        ::WaitForSingleObject(process_.hProcess, 10'000);
      }
      ::CloseHandle(process_.hProcess);
    }
    if (ready_ != nullptr) ::CloseHandle(ready_);
  }

  [[nodiscard]] bool inPlace() const { return inPlace_; }
  [[nodiscard]] std::uint32_t pid() const { return process_.dwProcessId; }

  // Its exit code once it has ended within 10 s, or -1.
  [[nodiscard]] long exitCode() const {
    if (process_.hProcess == nullptr ||
        ::WaitForSingleObject(process_.hProcess, 10'000) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    return ::GetExitCodeProcess(process_.hProcess, &code) ? static_cast<long>(code) : -1;
  }

 private:
  HANDLE ready_ = nullptr;
  PROCESS_INFORMATION process_{};
  bool inPlace_ = false;
};

// A peer role: reads `stream` until its end; 0 when no byte came, 1 when some did.
int readUntilTheEnd(PipeStream& stream) {
  std::byte byte{};
  const Status read = stream.readExact(std::span(&byte, 1), 20s);
  return read.ok() ? 1 : 0;
}

void signalEvent(const std::string& event) {
  HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, wideAscii(event).c_str());
  if (ready == nullptr) std::_Exit(3);
  ::SetEvent(ready);
  ::CloseHandle(ready);
}

int connectingPeer(const std::string& name, const std::string& event) {
  auto client = realSystem().pipes.openClient(name, kAmple);
  if (!client) return 2;
  signalEvent(event);
  return readUntilTheEnd(**client);
}

// Raw calls, so that a client that comes and goes before the accept is seen too (the pipe layer
// skips it).
int servingPeer(const std::string& name, const std::string& event) {
  HANDLE pipe =
      ::CreateNamedPipeW(wideAscii(name).c_str(), PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  signalEvent(event);
  const BOOL connected = ::ConnectNamedPipe(pipe, nullptr);
  const DWORD error = connected ? 0 : ::GetLastError();
  if (!connected && error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) return 2;
  // Whatever the client left in the pipe is still there to read after it has gone.
  char byte = 0;
  DWORD read = 0;
  return ::ReadFile(pipe, &byte, 1, &read, nullptr) && read > 0 ? 1 : 0;
}

// The DACL of every instance: exactly one entry, all access for the user of this process.
void checkInstanceSecurity() {
  const std::string name = uniqueName("dacl");
  auto listener = listenOn(name);
  if (!listener) return;
  HANDLE raw =
      ::CreateFileW(wideAscii(name).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  check(raw != INVALID_HANDLE_VALUE,
        "open the pipe for its security: error " + std::to_string(::GetLastError()));
  if (raw == INVALID_HANDLE_VALUE) return;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(raw, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &descriptor);
  ::CloseHandle(raw);
  check(got == ERROR_SUCCESS && dacl != nullptr,
        "GetSecurityInfo of the pipe: error " + std::to_string(got));
  if (got != ERROR_SUCCESS || dacl == nullptr) {
    if (descriptor != nullptr) ::LocalFree(descriptor);
    return;
  }
  HANDLE token = nullptr;
  std::vector<std::uint64_t> user(64);
  DWORD length = 0;
  const bool ownUser =
      ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) &&
      ::GetTokenInformation(token, TokenUser, user.data(),
                            static_cast<DWORD>(user.size() * sizeof(std::uint64_t)), &length);
  if (token != nullptr) ::CloseHandle(token);
  check(ownUser, "this process's user");
  check(dacl->AceCount == 1, "the DACL has one entry, not " + std::to_string(dacl->AceCount));
  void* ace = nullptr;
  if (ownUser && dacl->AceCount >= 1 && ::GetAce(dacl, 0, &ace)) {
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    const PSID own = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    check(allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE, "the entry allows");
    check(allowed->Mask == FILE_ALL_ACCESS,
          "the entry grants all access: mask " + std::to_string(allowed->Mask));
    check(::EqualSid(sid, own) != 0, "the entry names this process's user");
  }
  ::LocalFree(descriptor);
}

// Another process connects first: the probe's echo side drops it unanswered and serves this
// process's client, which was kept waiting behind it.
void checkStrangerClientIsDropped() {
  const std::string name = uniqueName("stranger_client");
  auto listener = listenOn(name);
  if (!listener) return;
  const PeerProcess stranger("connect", name, "stranger_client");
  if (!stranger.inPlace()) return;
  const std::string frame = pipe_probe::frameBytes(pipe_probe::kProbePayload);
  auto own = std::async(std::launch::async, [&name, &frame] {
    auto client = realSystem().pipes.openClient(name, kAmple);
    if (!client) return "<" + client.error().text + ">";
    if (!(*client)->writeAll(bytesOf(frame), kAmple).ok()) return std::string("<write failed>");
    return readText(**client, frame.size());
  });
  const Status ended =
      pipe_probe::runEchoSide(*listener, realSystem().clock, ::GetCurrentProcessId());
  check(ended.ok(), "the echo side with a stranger first: " + errorOf(ended));
  const std::string echoed = own.get();
  check(echoed == frame, "this process's client got its frame back: " + echoed);
  check(stranger.exitCode() == 0,
        "the stranger got nothing and its end came: exit " + std::to_string(stranger.exitCode()));
}

// Pipes whose listeners are made under "{name}_own", so that the probe's client end reaches
// whoever serves the name itself.
class RedirectedListeners final : public PipeServices {
 public:
  std::string fullName(std::string_view name) const override { return system_.fullName(name); }
  Status checkServerName(std::string_view fullName) const override {
    return system_.checkServerName(fullName);
  }
  Status checkClientName(std::string_view fullName) const override {
    return system_.checkClientName(fullName);
  }
  Result<std::unique_ptr<PipeListener>> createListener(std::string_view fullName) override {
    return system_.createListener(std::string(fullName) + "_own");
  }
  Result<std::unique_ptr<PipeStream>> openClient(std::string_view fullName,
                                                 std::chrono::nanoseconds timeLimit) override {
    return system_.openClient(fullName, timeLimit);
  }

 private:
  PipeServices& system_ = realSystem().pipes;
};

// Another process serves the name the probe opens: the probe fails before it writes anything.
void checkStrangerServerIsNotWrittenTo() {
  const std::uint32_t pid = ::GetCurrentProcessId();
  const std::string name = realSystem().pipes.fullName(pipe_probe::probePipeName(pid, 0));
  const PeerProcess stranger("serve", name, "stranger_server");
  if (!stranger.inPlace()) return;
  auto client = realSystem().pipes.openClient(name, kAmple);
  const auto server = client ? (*client)->peerProcessId() : Result<std::uint32_t>(client.error());
  check(server.ok() && *server == stranger.pid(),
        "the client end names the stranger as its server: " + errorOf(server));
  if (client) client.value().reset();

  // The probe below is number 1: number 0 is drawn before it.
  const PeerProcess squatter(
      "serve", realSystem().pipes.fullName(pipe_probe::probePipeName(pid, 1)), "stranger_server_1");
  if (!squatter.inPlace()) return;
  pipe_probe::PipeProbeState state;
  RedirectedListeners pipes;
  (void)state.takeNumber();
  const auto result =
      pipe_probe::runPipeProbe({state, pipes, realSystem().clock, realSystem().threads, pid});
  check(result.ok(), "the probe ran");
  if (!result) return;
  const std::string expected = "client connect error: the pipe is served by another process (pid " +
                               std::to_string(squatter.pid()) + ")";
  check(!result->ok && !result->clientConnectOk && result->errorLayer == "connect" &&
            result->error == expected,
        "the probe's answer: " + result->errorLayer.value_or("-") + " / " +
            result->error.value_or("-"));
  check(squatter.exitCode() == 0,
        "the squatter got nothing and its end came: exit " + std::to_string(squatter.exitCode()));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "connect") return connectingPeer(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "serve") return servingPeer(argv[2], argv[3]);
  checkNames();
  checkRoundTrip();
  checkFirstInstance();
  checkMissingPipe();
  checkBusyRetry();
  checkClientThatLeft();
  checkFourGibibyteFrame();
  checkInstanceSecurity();
  checkStrangerClientIsDropped();
  checkStrangerServerIsNotWrittenTo();
  std::printf("pipe checks: %d failed\n", failures);
  return failures > 100 ? 100 : failures;
}
