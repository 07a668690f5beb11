// Checks of the Windows platform layer (src/platform/win32) that need a real Windows API; run
// under Wine by tests/wine/cases/60_platform_layer.sh. Prints one line per failed check and
// "platform checks: N failed"; the exit status is the number of failures (at most 100).
//
//   platform_check.exe WORKDIR [LINKED]
//                                run the checks, creating files below WORKDIR; LINKED is a
//                                folder whose path holds a Unix symbolic link on the way
//   platform_check.exe exit-now  end through exitProcessNow(7) while another thread is busy
//   platform_check.exe processes WORKDIR TESTCORE
//                                run the process checks (tests/wine/cases/70_processes.sh) with
//                                real children: the test core at TESTCORE and this program
//   platform_check.exe identity WORKDIR TESTCORE
//                                run the process-identity checks (identity_check.h;
//                                tests/wine/cases/75_identity.sh), printing
//                                "identity checks: N failed"
//   platform_check.exe core-start WORKDIR TESTCORE set|unset
//                                check what the test core at TESTCORE starts with (its folder,
//                                its PATH) and whether the image-load mitigation policy is set
//                                (tests/wine/cases/70_processes.sh), printing
//                                "core start checks: N failed"
//   platform_check.exe identity-sleeper
//                                sleep, as the program that is not a core of those checks
//
// With TAVRUNE_CHECK_CHILD=echo in its environment the program is the echo child of the process
// checks instead (see echoChild).
// Winsock before windows.h, which would otherwise bring the older socket header.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <sddl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check_report.h"
#include "platform/clock.h"
#include "platform/connection_peer.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folder_trust.h"
#include "platform/os_error.h"
#include "platform/process_info.h"
#include "platform/processes.h"
#include "platform/sha256.h"
#include "platform/threads.h"
#include "platform/win32/core_start.h"
#include "platform/win32/handle_readers.h"
#include "platform/win32/held_folder.h"
#include "platform/win32/tcp_owner_table.h"
#include "platform/win32/trusted_location.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32_process.h"
#include "platform/windows_command_line.h"

#include "identity_check.h"
#include "platform/system.h"
#include "stock_descriptors.h"

namespace {

using namespace tavrune;
using namespace tavrune::wine_checks;
using namespace tavrune::platform;

std::span<const std::byte> bytesOf(const std::string& s) {
  return std::as_bytes(std::span(s));
}

std::wstring wide(const std::string& s) {
  return win32::toWide(s).value();
}

void checkOsError() {
  check(renderOsError(2).ends_with(" (os error 2)"), "renderOsError(2): " + renderOsError(2));
  check(renderOsError(10048).ends_with(" (os error 10048)"), "renderOsError(10048)");
  for (const std::int64_t code : {2, 5, 32, 87, 1063}) {
    const std::string m = systemMessage(code);
    check(!m.empty() && m.back() != '\n' && m.back() != '\r' && m.back() != ' ',
          "systemMessage(" + std::to_string(code) + ") trimmed: [" + m + "]");
  }
  check(systemMessage(0x7FFFFFF0) == "Unknown error", "unknown code: " + systemMessage(0x7FFFFFF0));
}

void checkWide() {
  const auto w = win32::toWide("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  check(w.ok() && *w == L"a\u00e9\u20ac\U0001F600", "toWide of UTF-8");
  check(w.ok() && win32::toUtf8(*w).value() == "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
        "round trip");
  check(codeOf(win32::toWide("a\xff")) == 1113, "toWide of invalid UTF-8");
  check(win32::toWide("").value().empty(), "toWide of empty");
  const std::wstring lone(1, static_cast<wchar_t>(0xD800));
  check(codeOf(win32::toUtf8(lone)) == 1113, "toUtf8 of a lone surrogate");
  check(win32::toUtf8Lossy(L"x" + lone) == "x\xef\xbf\xbd", "toUtf8Lossy of a lone surrogate");
}

void checkEnvironment() {
  const std::wstring lone(1, static_cast<wchar_t>(0xDC00));
  ::SetEnvironmentVariableW(L"TAVRUNE_CHECK", L"x\u00e9");
  ::SetEnvironmentVariableW(L"TAVRUNE_CHECK_EMPTY", L"");
  ::SetEnvironmentVariableW(L"TAVRUNE_CHECK_LONG", std::wstring(5000, L'q').c_str());
  ::SetEnvironmentVariableW(L"TAVRUNE_CHECK_LONE", lone.c_str());
  const auto& env = realSystem().environment;
  check(env.get("TAVRUNE_CHECK") == std::optional<std::string>("x\xc3\xa9"), "get");
  check(env.get("TAVRUNE_CHECK_EMPTY") == std::optional<std::string>(""), "get of empty value");
  check(env.get("TAVRUNE_CHECK_LONG") == std::optional<std::string>(std::string(5000, 'q')),
        "get of a long value");
  check(!env.get("TAVRUNE_CHECK_NOT_SET"), "get of a missing variable");
  check(!env.get("TAVRUNE_CHECK_LONE"), "a value that is not UTF-16 counts as not set");
}

// A file at `path` holding `text`, made without the file system under test.
bool writeFile(const std::string& path, std::string_view text) {
  const win32::UniqueFileHandle file(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file &&
         ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) !=
             0 &&
         written == text.size();
}

void checkFiles(const std::string& base) {
  auto& fs = realSystem().files;
  const std::string dir = fs.join(base, "a\\b/c");
  check(fs.createDirectories(dir).ok(), "createDirectories: " + errorOf(fs.createDirectories(dir)));
  check(fs.createDirectories(dir + "\\").ok(), "createDirectories of an existing directory");
  check(fs.join("C:\\x\\", "y") == "C:\\x\\y" && fs.join("C:\\x", "y") == "C:\\x\\y", "join");

  auto opened = fs.openDirectory(dir);
  check(opened.ok(), "openDirectory: " + errorOf(opened));
  if (!opened.ok()) return;
  HeldDirectory& held = **opened;
  check(!held.removed(), "a held directory is not removed");
  {
    auto first = held.openAppend("log.txt");
    auto second = held.openAppend("log.txt");
    check(first.ok() && second.ok(), "two appenders: " + errorOf(first) + ", " + errorOf(second));
    if (!first.ok() || !second.ok()) return;
    check((*first)->writeAll(bytesOf("one\n")).ok(), "writeAll");
    check((*second)->writeAll(bytesOf("two\n")).ok(), "writeAll through the second handle");
    check((*first)->writeAll(bytesOf("three\n")).ok(), "writeAll again");
    const auto state = (*first)->state();
    check(state.ok() && state->size == 14 && !state->unlinked, "state after three appends");
    const auto renamedOpen = held.renameReplacing("log.txt", "log.txt.1");
    check(renamedOpen.ok(), "rename while open: " + errorOf(renamedOpen));
    check(!held.exists("log.txt") && held.exists("log.txt.1"), "exists after rename");
    const auto renamed = (*first)->state();
    check(renamed.ok() && !renamed->unlinked, "a renamed file is still linked");

    auto reader = fs.openRead(fs.join(dir, "log.txt.1"));
    check(reader.ok(), "openRead: " + errorOf(reader));
    if (reader.ok()) {
      std::string text(64, '\0');
      const auto n = (*reader)->read(std::as_writable_bytes(std::span(text)));
      check(n.ok() && text.substr(0, *n) == "one\ntwo\nthree\n", "appends in order");
      const auto end = (*reader)->read(std::as_writable_bytes(std::span(text)));
      check(end.ok() && *end == 0, "read at end of file gives 0");
    }
    const auto removedOpen = held.remove("log.txt.1");
    check(removedOpen.ok(), "remove while open for reading and appending: " + errorOf(removedOpen));
    // Wine keeps a file removed through its own API linked until the last handle closes and
    // reports no delete pending, so the unlinked state is shown by 96_faults.sh, which removes
    // the log directory from Linux.
  }
  check(codeOf(fs.openRead(fs.join(dir, "missing"))) == 2, "openRead of a missing file");
  check(codeOf(held.remove("missing")) == 2, "remove of a missing file");

  {
    auto plain = held.openAppend("plain");
    check(plain.ok(), "create plain");
  }
  const auto underFile = fs.createDirectories(fs.join(dir, "plain\\sub"));
  check(!underFile.ok() && underFile.error().code == ERROR_DIRECTORY,
        "createDirectories below a file: " + errorOf(underFile));

  {
    auto x = held.openAppend("x");
    auto y = held.openAppend("y");
    check(x.ok() && y.ok() && (*x)->writeAll(bytesOf("x")).ok(), "create x and y");
  }
  const auto over = held.renameReplacing("x", "y");
  check(over.ok(), "rename over a file: " + errorOf(over));
  {
    auto y = held.openAppend("y");
    check(y.ok() && (*y)->state().value().size == 1, "the replaced file holds the moved one");
  }

  // A hard link planted in the folder is neither written, removed, renamed nor renamed over,
  // under either name.
  check(writeFile(fs.join(dir, "target"), "target"), "create target");
  check(::CreateHardLinkW(wide(fs.join(dir, "hard-link")).c_str(),
                          wide(fs.join(dir, "target")).c_str(), nullptr) != 0,
        "CreateHardLinkW");
  constexpr std::int64_t kRefused = 681;  // ERROR_STOPPED_ON_SYMLINK
  const auto viaLink = held.openAppend("hard-link");
  check(codeOf(viaLink) == kRefused, "openAppend of a hard link: " + errorOf(viaLink));
  check(codeOf(held.openAppend("target")) == kRefused, "openAppend of a file with two links");
  check(codeOf(held.remove("hard-link")) == kRefused, "remove of a hard link");
  check(codeOf(held.renameReplacing("target", "moved")) == kRefused, "rename of a hard link");
  check(codeOf(held.renameReplacing("y", "hard-link")) == kRefused, "rename over a hard link");
  check(held.exists("hard-link") && held.exists("target") && held.exists("y") &&
            !held.exists("moved"),
        "every refused step left its files");
  check(fs.createDirectories(fs.join(dir, "sub")).ok() && codeOf(held.openAppend("sub")) != 0,
        "openAppend of a directory");
  for (const char* name : {"", ".", "..", "a\\b", "a/b", "C:x", "..\\c\\x"}) {
    check(codeOf(held.openAppend(name)) == ERROR_INVALID_NAME,
          std::string("openAppend of the bad name '") + name + "'");
  }

  // Held without delete sharing, the folder can be neither renamed nor removed meanwhile.
  check(!::MoveFileExW(wide(dir).c_str(), wide(dir + "-moved").c_str(), 0),
        "rename of the held folder");
  check(!held.removed(), "the held folder is still in place");

  // A file in place of the folder, and a missing folder, are not opened.
  check(codeOf(fs.openDirectory(fs.join(dir, "plain"))) == ERROR_DIRECTORY,
        "openDirectory of a file: " + errorOf(fs.openDirectory(fs.join(dir, "plain"))));
  check(codeOf(fs.openDirectory(fs.join(dir, "none"))) == 2, "openDirectory of a missing folder");
}

// The data folder named by another spelling of its path, an 8.3 one (where the system gives
// short names) and one in other case, is the same folder and is opened; a Unix symbolic link on
// the way (LINKED, made by the case script before the run) is refused. A folder made with the
// data folder's own access is judged the service's own, and one renamed aside goes with what it
// holds.
void checkHeldFolderSpellings(const std::string& base, const std::string& linked) {
  auto& fs = realSystem().files;
  const std::string dir = fs.join(base, "Tavrune Data Folder");
  check(fs.createOwnDirectory(dir, OwnFolderKind::Data).ok(), "createOwnDirectory");
  check(fs.createOwnDirectory(dir, OwnFolderKind::Data).ok(),
        "createOwnDirectory of an existing one");
  std::wstring shortName(MAX_PATH, L'\0');
  const DWORD length = ::GetShortPathNameW(wide(dir).c_str(), shortName.data(), MAX_PATH);
  shortName.resize(length < MAX_PATH ? length : 0);
  const std::string shortText = win32::toUtf8Lossy(shortName);
  std::printf("short name of %s: %s\n", dir.c_str(), shortText.c_str());
  std::string upper = dir;
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const std::string& spelling : {shortText, upper}) {
    auto opened = fs.openDirectory(spelling);
    check(opened.ok(), "openDirectory of " + spelling + ": " + errorOf(opened));
    if (!opened.ok()) continue;
    auto file = (*opened)->openAppend("spelled.txt");
    check(file.ok() && (*file)->writeAll(bytesOf("x")).ok(), "append through " + spelling);
    check(!(*opened)->removed(), "the folder opened as " + spelling + " is not removed");
  }
  check(shortText != dir, "the system gives the folder a short name");
  check(codeOf(fs.openDirectory(fs.join(linked, "inside"))) == win32::kErrorStoppedOnSymlink,
        "openDirectory through a link on the way: " +
            errorOf(fs.openDirectory(fs.join(linked, "inside"))));

  auto opened = fs.openDirectory(dir);
  check(opened.ok(), "openDirectory of the own folder: " + errorOf(opened));
  if (!opened.ok()) return;
  const auto trust = (*opened)->trust();
  check(trust.ok() && *trust == FolderTrust::Trusted,
        "the own folder is judged the service's own: " +
            (trust.ok() ? std::to_string(static_cast<int>(*trust)) : trust.error().text));
  check(!::MoveFileExW(wide(dir).c_str(), wide(dir + " moved").c_str(), 0),
        "rename of the held own folder");
  const auto aside = (*opened)->renameAside("Tavrune Data Folder.untrusted-20270103T001500Z");
  check(aside.ok(), "renameAside: " + errorOf(aside));
  check((*opened)->removed(), "renamed aside, the folder is no longer at its path");
  const std::string moved = fs.join(base, "Tavrune Data Folder.untrusted-20270103T001500Z");
  check(
      ::GetFileAttributesW(wide(fs.join(moved, "spelled.txt")).c_str()) != INVALID_FILE_ATTRIBUTES,
      "what it held went with it");
  check(::GetFileAttributesW(wide(dir).c_str()) == INVALID_FILE_ATTRIBUTES,
        "nothing is left at its path");
}

std::string hex(const Sha256Digest& digest) {
  std::string out;
  for (const auto b : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

std::string sha256Of(std::initializer_list<std::string> pieces) {
  auto hash = newSha256();
  if (!hash.ok()) return "newSha256: " + hash.error().text;
  for (const auto& piece : pieces) {
    if (const auto s = (*hash)->update(bytesOf(piece)); !s.ok()) return s.error().text;
  }
  const auto digest = (*hash)->finish();
  return digest.ok() ? hex(*digest) : digest.error().text;
}

void checkSha256() {
  check(sha256Of({}) == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "digest of nothing");
  check(sha256Of({"abc"}) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "digest of abc");
  check(sha256Of({"a", "", "bc"}) == sha256Of({"abc"}), "digest in pieces");
  check(sha256Of({std::string(1000000, 'a')}) ==
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
        "digest of a million a");
  auto hash = newSha256();
  if (!hash.ok()) return;
  check((*hash)->finish().ok(), "finish");
  check(!(*hash)->update(bytesOf("x")).ok(), "update after finish fails");
}

void checkThreads() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  std::atomic<bool> done{false};
  std::wstring name;
  const auto launched = realSystem().threads.launch("w4b-hash", [&] {
    PWSTR text = nullptr;
    if (get != nullptr && SUCCEEDED(get(::GetCurrentThread(), &text))) {
      name = text;
      ::LocalFree(text);
    }
    done = true;
  });
  check(launched.ok(), "launch: " + errorOf(launched));
  for (int i = 0; i < 500 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  check(done, "the launched thread ran");
  check(get == nullptr || name == L"w4b-hash", "thread name: " + win32::toUtf8Lossy(name));
}

void checkClockAndProcess() {
  FILETIME ft{};
  ::GetSystemTimeAsFileTime(&ft);
  const std::uint64_t reference =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const std::uint64_t now = realSystem().clock.systemNow().ticksSince1601;
  check(now + 10'000'000 > reference && now < reference + 10'000'000, "system time within 1 s");
  check(currentProcessId() == ::GetCurrentProcessId(), "currentProcessId");
}

void checkUniqueHandle() {
  win32::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  check(event.valid(), "CreateEventW");
  ::SetLastError(1234);
  event.reset();
  check(::GetLastError() == 1234 && !event.valid(), "reset keeps the last error");

  win32::UniqueHandle a(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE raw = a.get();
  win32::UniqueHandle b(std::move(a));
  check(!a.valid() && b.get() == raw, "move");  // NOLINT(bugprone-use-after-move)
  const HANDLE released = b.release();
  check(!b.valid() && released == raw, "release");
  ::CloseHandle(released);

  win32::UniqueFileHandle file;
  check(file.get() == INVALID_HANDLE_VALUE && !file.valid(), "a file handle starts invalid");
  // Either "no handle" value holds nothing in either kind.
  for (const HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    const win32::UniqueHandle kernel(none);
    const win32::UniqueFileHandle opened(none);
    check(!kernel.valid() && !opened.valid(), "both no-handle values hold nothing");
  }
}

// ---------------------------------------------------------------------------------------------
// Processes. The checks start real children: the test core, which writes three lines to its
// standard error and then sleeps, and this program in its echo mode, chosen through the
// environment that every child inherits unchanged.

constexpr wchar_t kChildModeVariable[] = L"TAVRUNE_CHECK_CHILD";
constexpr wchar_t kChildStdoutVariable[] = L"TAVRUNE_CHECK_CHILD_STDOUT";
constexpr int kEchoExitCode = 3;
constexpr std::string_view kEchoStdoutLine = "echo child: standard output\n";
// A bound for waiting on a child, so that a fault shows as a failed check rather than a hang.
constexpr auto kChildLimit = std::chrono::seconds(10);

using win32::UniqueHandle;

std::string hexOf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    out += pair;
  }
  return out;
}

std::string handleKind(HANDLE h) {
  if (h == nullptr) return "null";
  if (h == INVALID_HANDLE_VALUE) return "invalid";
  switch (::GetFileType(h)) {
    case FILE_TYPE_DISK:
      return "disk";
    case FILE_TYPE_CHAR:
      return "char";
    case FILE_TYPE_PIPE:
      return "pipe";
    default:
      return "unknown";
  }
}

// The echo child: writes to its standard error, with exact bytes (no C runtime text mode), its
// arguments as the C runtime and as CommandLineToArgvW split them, its command line and the
// kinds of its standard input and output; with TAVRUNE_CHECK_CHILD_STDOUT set it also writes
// kEchoStdoutLine to its standard output. Exits with kEchoExitCode.
int echoChild(int argc, char** argv) {
  std::string out = "crt argc=" + std::to_string(argc) + "\n";
  for (int i = 1; i < argc; ++i)
    out += "crt arg=" + hexOf(argv[i]) + "\n";
  using ToArgv = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  const HMODULE shell = ::LoadLibraryW(L"shell32.dll");
  const auto toArgv = shell == nullptr ? nullptr
                                       : reinterpret_cast<ToArgv>(reinterpret_cast<void (*)()>(
                                             ::GetProcAddress(shell, "CommandLineToArgvW")));
  int count = 0;
  LPWSTR* args = toArgv == nullptr ? nullptr : toArgv(::GetCommandLineW(), &count);
  if (args != nullptr) {
    out += "shell argc=" + std::to_string(count) + "\n";
    for (int i = 1; i < count; ++i)
      out += "shell arg=" + hexOf(win32::toUtf8Lossy(args[i])) + "\n";
    ::LocalFree(args);
  }
  out += "command line=" + hexOf(win32::toUtf8Lossy(::GetCommandLineW())) + "\n";
  out += "stdin=" + handleKind(::GetStdHandle(STD_INPUT_HANDLE)) + "\n";
  out += "stdout=" + handleKind(::GetStdHandle(STD_OUTPUT_HANDLE)) + "\n";
  DWORD written = 0;
  if (::GetEnvironmentVariableW(kChildStdoutVariable, nullptr, 0) != 0) {
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), kEchoStdoutLine.data(),
                static_cast<DWORD>(kEchoStdoutLine.size()), &written, nullptr);
  }
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), out.data(), static_cast<DWORD>(out.size()),
              &written, nullptr);
  return kEchoExitCode;
}

// A child's standard error, read on a thread of its own so that a check waits for it with a
// limit. The thread owns the stream and ends with it; if it never ends the process exit ends it.
class StreamCollector {
 public:
  explicit StreamCollector(std::unique_ptr<platform::ReadFile> stream)
      : state_(std::make_shared<State>()) {
    std::thread([state = state_, reader = std::shared_ptr<platform::ReadFile>(std::move(stream))] {
      std::array<std::byte, 4096> buffer{};
      for (;;) {
        const auto n = reader->read(buffer);
        const std::lock_guard lock(state->mutex);
        if (!n.ok() || *n == 0) {
          if (!n.ok()) state->error = n.error().text;
          state->ended = true;
          state->changed.notify_all();
          return;
        }
        for (std::size_t i = 0; i < *n; ++i)
          state->text += static_cast<char>(buffer[i]);
        state->changed.notify_all();
      }
    }).detach();
  }

  // The text so far without carriage returns (the C runtime of the test core writes "\r\n").
  [[nodiscard]] std::string lines() const {
    const std::lock_guard lock(state_->mutex);
    return withoutCarriageReturns(state_->text);
  }
  [[nodiscard]] std::string raw() const {
    const std::lock_guard lock(state_->mutex);
    return state_->text;
  }
  [[nodiscard]] std::string error() const {
    const std::lock_guard lock(state_->mutex);
    return state_->error;
  }

  // Whether the stream ended (0 from read, not an error) within kChildLimit.
  [[nodiscard]] bool waitForEnd() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kChildLimit, [&] { return state_->ended; }) &&
           state_->error.empty();
  }
  // Whether lines() holds `needle` within kChildLimit.
  [[nodiscard]] bool waitForText(const std::string& needle) {
    std::unique_lock lock(state_->mutex);
    const auto found = [&] {
      return withoutCarriageReturns(state_->text).find(needle) != std::string::npos;
    };
    state_->changed.wait_for(lock, kChildLimit, [&] { return found() || state_->ended; });
    return found();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    std::string error;
    bool ended = false;
  };
  static std::string withoutCarriageReturns(const std::string& text) {
    std::string out;
    for (const char c : text)
      if (c != '\r') out += c;
    return out;
  }
  std::shared_ptr<State> state_;
};

std::string textOf(const Result<std::string>& r) {
  return r.ok() ? *r : "error " + r.error().text;
}

std::string stateText(const Result<ProcessState>& state) {
  if (!state.ok()) return "error " + state.error().text;
  if (const auto* exited = std::get_if<ProcessExited>(&*state)) {
    return "exited " + std::to_string(exited->code);
  }
  return "running";
}

bool isExited(const Result<ProcessState>& state, std::uint32_t code) {
  return state.ok() && *state == ProcessState(ProcessExited{code});
}
bool isRunning(const Result<ProcessState>& state) {
  return state.ok() && *state == ProcessState(ProcessRunning{});
}

std::string digestOf(platform::ReadFile& file) {
  auto hash = newSha256();
  if (!hash.ok()) return "newSha256: " + hash.error().text;
  std::array<std::byte, 8192> buffer{};
  for (;;) {
    const auto n = file.read(buffer);
    if (!n.ok()) return "read: " + n.error().text;
    if (*n == 0) break;
    if (const auto s = (*hash)->update(std::span(buffer).first(*n)); !s.ok()) return s.error().text;
  }
  const auto digest = (*hash)->finish();
  return digest.ok() ? hex(*digest) : digest.error().text;
}

DWORD lastErrorOf(BOOL ok) {
  return ok ? 0 : ::GetLastError();
}

// Whether process `pid` holds `handle` of this process under the same value: the value is
// duplicated out of the child and signalled, and only our own event can turn signalled by it.
// Inheritance keeps handle values, so this is how a leaked handle shows.
bool childHolds(std::uint32_t pid, HANDLE event) {
  ::ResetEvent(event);
  UniqueHandle child(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid));
  if (!child) return false;
  UniqueHandle copy;
  if (!::DuplicateHandle(child.get(), event, ::GetCurrentProcess(), copy.put(), 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  ::SetEvent(copy.get());
  return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

UniqueHandle inheritableEvent() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return UniqueHandle(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
}

std::uint64_t systemTicks() {
  return realSystem().clock.systemNow().ticksSince1601;
}

std::string ownPath() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return win32::toUtf8(buffer).value();
}

// Holds `path`, starts it with `arg` and lets the hold go, as the service does.
Result<SpawnedProcess> holdAndSpawn(const std::string& path, const std::string& arg) {
  auto held = realSystem().processes.holdExecutable(path);
  if (!held.ok()) return held.error().wrap("holdExecutable");
  return realSystem().processes.spawn(**held, path, arg);
}

void checkWaitMilliseconds() {
  using std::chrono::milliseconds;
  check(win32::waitMilliseconds(milliseconds(-5)) == 0, "a negative wait is 0 ms");
  check(win32::waitMilliseconds(milliseconds(1500)) == 1500, "a wait of 1500 ms");
  check(win32::waitMilliseconds(milliseconds(4294967295)) == 4294967295U, "a wait at the cap");
  check(win32::waitMilliseconds(milliseconds(4294967296)) == 4294967295U,
        "a longer wait is capped at 4294967295 ms");
}

void checkNoSuchProcess() {
  // Process ids are multiples of 4 far below this one.
  const auto opened =
      realSystem().processes.open(0xFFFFFFFCU, ProcessAccess::QueryLimitedInformation);
  check(!opened.ok() && isNoSuchProcess(opened.error()) && !isAccessDenied(opened.error()),
        "open of a pid that does not exist: " + errorOf(opened));
  check(!opened.ok() && opened.error().text.ends_with(" (os error 87)"),
        "its error text: " + errorOf(opened));
}

// The test core started with an argument of several words, watched and terminated; the child
// gets none of this process's inheritable handles beyond its standard ones.
void checkTestCore(const std::string& testcore) {
  auto& processes = realSystem().processes;
  const UniqueHandle bystander = inheritableEvent();
  check(bystander.valid(), "an inheritable event");
  const std::string arg = "two words and  more";

  const std::uint64_t before = systemTicks();
  auto spawned = holdAndSpawn(testcore, arg);
  const std::uint64_t after = systemTicks();
  check(spawned.ok(), "spawn of the test core: " + errorOf(spawned));
  if (!spawned.ok()) return;
  Process& child = *spawned->process;
  StreamCollector stderrOf(std::move(spawned->standardError));
  const std::string expected = "testcore: started\ntestcore: argc=2\ntestcore: arg=" + arg + "\n";
  check(stderrOf.waitForText(expected) && stderrOf.lines() == expected,
        "the test core's standard error: [" + stderrOf.lines() + "]");

  check(child.pid() != 0 && child.pid() != ::GetCurrentProcessId(), "the child's pid");
  const auto created = child.creationTime();
  check(created.ok(), "creationTime: " + errorOf(created));
  // Whole seconds of slack for the granularity of the two clocks.
  check(created.ok() && *created + 10'000'000 >= before && *created <= after + 10'000'000,
        "the creation time lies between the times read around the spawn");
  const auto imagePath = child.imagePath();
  check(imagePath.ok() && *imagePath == testcore, "imagePath: " + textOf(imagePath));
  note("the test core runs as pid " + std::to_string(child.pid()) + ", created at " +
       (created.ok() ? std::to_string(*created) : "?") + ", from " + textOf(imagePath));

  auto opened = processes.open(child.pid(),
                               ProcessAccess::QueryLimitedInformation | ProcessAccess::Synchronize);
  check(opened.ok(), "open of the child: " + errorOf(opened));
  if (!opened.ok()) return;
  Process& again = **opened;
  check(again.pid() == child.pid(), "the opened pid");
  const auto createdAgain = again.creationTime();
  check(created.ok() && createdAgain.ok() && *createdAgain == *created,
        "the opened process has the same creation time");
  const auto pathAgain = again.imagePath();
  check(pathAgain.ok() && *pathAgain == testcore, "imagePath of the opened process");

  check(isRunning(child.poll()), "poll of the running child: " + stateText(child.poll()));
  check(isRunning(again.poll()), "poll through the opened handle");
  const auto noWait = again.wait(std::chrono::milliseconds(0));
  check(noWait.ok() && !*noWait, "a zero wait on a running child gives false");

  check(!childHolds(child.pid(), bystander.get()),
        "the child did not inherit an inheritable handle outside its list");

  const auto refused = again.terminate();
  check(!refused.ok() && isAccessDenied(refused.error()) && !isNoSuchProcess(refused.error()),
        "terminate without the terminate right: " + errorOf(refused));
  check(isRunning(child.poll()), "the child still runs after the refused terminate");

  check(child.terminate().ok(), "terminate");
  const auto ended = again.wait(kChildLimit);
  check(ended.ok() && *ended, "wait after terminate: " + errorOf(ended));
  check(isExited(child.poll(), 1), "poll after terminate: " + stateText(child.poll()));
  check(isExited(again.poll(), 1), "poll through the opened handle: " + stateText(again.poll()));
  check(child.waitForever().ok(), "waitForever of an ended child");
  check(stderrOf.waitForEnd(), "the child's standard error ends with it: " + stderrOf.error());
}

// Without a handle list a child inherits every inheritable handle: the way the leak check above
// looks must see that, or it proves nothing.
void checkLeakDetection(const std::string& testcore) {
  const UniqueHandle bystander = inheritableEvent();
  std::wstring application = wide(testcore);
  std::wstring commandLine = L"\"" + application + L"\" x";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  const BOOL ok =
      ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &created);
  check(ok != 0, "CreateProcessW inheriting everything: " +
                     (ok != 0 ? std::string("ok") : renderOsError(::GetLastError())));
  if (!ok) return;
  const UniqueHandle process(created.hProcess);
  const UniqueHandle thread(created.hThread);
  check(childHolds(created.dwProcessId, bystander.get()),
        "a child created without a handle list holds the inheritable event");
  ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), 10000);
}

// A held executable cannot be renamed, deleted, written or replaced; it can be read, held again
// and started.
void checkHeldExecutable(const std::string& dir, const std::string& testcore) {
  auto& processes = realSystem().processes;
  auto& fs = realSystem().files;
  const std::string path = fs.join(dir, "held core.exe");
  const std::string other = fs.join(dir, "other.exe");
  const std::string renamed = fs.join(dir, "renamed.exe");
  check(::CopyFileW(wide(testcore).c_str(), wide(path).c_str(), FALSE) != 0, "copy the core");
  check(::CopyFileW(wide(testcore).c_str(), wide(other).c_str(), FALSE) != 0, "copy it again");
  {
    auto held = processes.holdExecutable(path);
    check(held.ok(), "holdExecutable: " + errorOf(held));
    if (!held.ok()) return;
    const DWORD rename = lastErrorOf(::MoveFileExW(wide(path).c_str(), wide(renamed).c_str(), 0));
    check(rename == ERROR_SHARING_VIOLATION, "rename of the held file: " + std::to_string(rename));
    const DWORD remove = lastErrorOf(::DeleteFileW(wide(path).c_str()));
    check(remove == ERROR_SHARING_VIOLATION, "delete of the held file: " + std::to_string(remove));
    const win32::UniqueFileHandle writer(::CreateFileW(
        wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD write = writer.valid() ? 0 : ::GetLastError();
    check(write == ERROR_SHARING_VIOLATION, "open for writing: " + std::to_string(write));
    const DWORD replace = lastErrorOf(
        ::MoveFileExW(wide(other).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING));
    // Replacing needs delete access to the target, which the missing FILE_SHARE_DELETE refuses.
    check(replace == ERROR_ACCESS_DENIED, "replace of the held file: " + std::to_string(replace));

    auto reader = fs.openRead(path);
    check(reader.ok(), "another reader while held: " + errorOf(reader));
    if (reader.ok()) {
      const std::string expected = digestOf(**reader);
      check(digestOf(**held) == expected, "the held file reads as the file: " + expected);
      // A reopened reader starts at the beginning and has a position of its own.
      auto reopened = (*held)->reopenForReading();
      check(reopened.ok(), "reopenForReading: " + errorOf(reopened));
      if (reopened.ok()) {
        check(digestOf(**reopened) == expected, "the reopened reader reads the whole file");
      }
      auto sameKey = (*held)->fileKey();
      auto otherHeld = processes.holdExecutable(other);
      check(sameKey.ok() && otherHeld.ok(), "fileKey and a hold of another file");
      if (sameKey.ok() && otherHeld.ok()) {
        auto again = processes.holdExecutable(path);
        auto otherKey = (*otherHeld)->fileKey();
        check(again.ok() && (*again)->fileKey().ok() && *(*again)->fileKey() == *sameKey,
              "two holds of one file have one key: " + *sameKey);
        check(otherKey.ok() && *otherKey != *sameKey, "another file has another key");
        note("file keys are " +
             std::string(sameKey->starts_with("id:") ? "128-bit file ids (FileIdInfo answered)"
                                                     : "64-bit file indexes (no FileIdInfo)") +
             ": " + *sameKey);
      }
    }

    // A second admission of the same file while the first is held, and its start.
    auto second = processes.holdExecutable(path);
    check(second.ok(), "a second hold: " + errorOf(second));
    if (!second.ok()) return;
    auto spawned = processes.spawn(**second, path, "");
    check(spawned.ok(), "spawn of the held file: " + errorOf(spawned));
    if (!spawned.ok()) return;
    Process& child = *spawned->process;
    StreamCollector stderrOf(std::move(spawned->standardError));
    check(stderrOf.waitForText("testcore: arg=\n") &&
              stderrOf.lines() == "testcore: started\ntestcore: argc=2\ntestcore: arg=\n",
          "an empty argument arrives as one: [" + stderrOf.lines() + "]");
    const auto imagePath = child.imagePath();
    check(imagePath.ok() && *imagePath == path, "imagePath: " + textOf(imagePath));
    auto third = processes.holdExecutable(path);
    check(third.ok(), "a hold while the file runs: " + errorOf(third));
    check(child.terminate().ok(), "terminate");
    const auto ended = child.wait(kChildLimit);
    check(ended.ok() && *ended, "wait after terminate");
  }
  const DWORD released = lastErrorOf(::MoveFileExW(wide(path).c_str(), wide(renamed).c_str(), 0));
  check(released == 0, "rename once released: " + std::to_string(released));
  ::DeleteFileW(wide(renamed).c_str());
  ::DeleteFileW(wide(other).c_str());

  const auto missing = processes.holdExecutable(fs.join(dir, "missing.exe"));
  check(codeOf(missing) == ERROR_FILE_NOT_FOUND, "hold of a missing file: " + errorOf(missing));
  const auto withNul = processes.holdExecutable(path + std::string(1, '\0') + ".txt");
  check(!withNul.ok() && withNul.error().code == 0 &&
            withNul.error().text.find("NUL") != std::string::npos,
        "hold of a path with a NUL: " + errorOf(withNul));
}

// The key the image check compares: one file through two handles and under two names has one
// key; a copy with the same bytes, size and times has another.
void checkFileKeys(const std::string& dir, const std::string& testcore) {
  auto& fs = realSystem().files;
  const std::string original = fs.join(dir, "keyed.exe");
  const std::string linked = fs.join(dir, "keyed link.exe");
  const std::string copy = fs.join(dir, "keyed copy.exe");
  check(::CopyFileW(wide(testcore).c_str(), wide(original).c_str(), FALSE) != 0 &&
            ::CreateHardLinkW(wide(linked).c_str(), wide(original).c_str(), nullptr) != 0 &&
            ::CopyFileW(wide(original).c_str(), wide(copy).c_str(), FALSE) != 0,
        "a file, a second name of it and a copy");
  const auto keyOf = [](const std::string& path) -> Result<std::string> {
    const win32::UniqueFileHandle file(::CreateFileW(
        wide(path).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return osError(::GetLastError());
    return win32::fileKeyOf(file.get());
  };
  const auto first = keyOf(original);
  const auto again = keyOf(original);
  const auto second = keyOf(linked);
  const auto other = keyOf(copy);
  check(first.ok() && first->starts_with("id:"),
        "the key is the 128-bit file id where FileIdInfo is answered: " + textOf(first));
  check(first.ok() && again.ok() && *first == *again, "two handles of one file: one key");
  check(first.ok() && second.ok() && *first == *second,
        "two names of one file: one key: " + textOf(second));
  check(first.ok() && other.ok() && *first != *other,
        "a copy with the same bytes: another key: " + textOf(other));
  for (const auto& path : {original, linked, copy})
    ::DeleteFileW(wide(path).c_str());
}

void checkFinalPath(const std::string& dir) {
  auto& processes = realSystem().processes;
  auto& fs = realSystem().files;
  const std::string path = fs.join(dir, "Named File.txt");
  check(writeFile(path, ""), "create a file to name");
  const auto named = processes.finalPath(path);
  check(named.ok() && *named == "\\\\?\\" + path, "finalPath: " + textOf(named));
  note("finalPath: " + textOf(named));
  std::string slashed = path;
  for (auto& c : slashed)
    if (c == '\\') c = '/';
  const auto viaSlashes = processes.finalPath(slashed);
  check(viaSlashes.ok() && named.ok() && *viaSlashes == *named,
        "finalPath through forward slashes: " + textOf(viaSlashes));
  const auto ofDirectory = processes.finalPath(dir);
  check(ofDirectory.ok() && *ofDirectory == "\\\\?\\" + dir,
        "finalPath of a directory: " + textOf(ofDirectory));
  const auto missing = processes.finalPath(fs.join(dir, "missing"));
  check(codeOf(missing) == ERROR_FILE_NOT_FOUND,
        "finalPath of a missing file: " + errorOf(missing));
}

struct Echo {
  std::string output;
  std::string failure;  // empty when the child ran and ended with kEchoExitCode
};

// Starts this program as the echo child with `arg` and collects what it wrote.
Echo runEcho(const std::string& arg) {
  auto spawned = holdAndSpawn(ownPath(), arg);
  // Wine's CreateProcessW now and then fails with ERROR_INTERNAL_ERROR while other prefixes are
  // busy; that says nothing about the command line under test, so such a start is tried again.
  for (int retry = 0; retry < 3 && !spawned.ok() && codeOf(spawned) == ERROR_INTERNAL_ERROR;
       ++retry) {
    ::Sleep(100);
    spawned = holdAndSpawn(ownPath(), arg);
  }
  if (!spawned.ok()) return {"", "spawn: " + spawned.error().text};
  StreamCollector stderrOf(std::move(spawned->standardError));
  Echo echo;
  if (!stderrOf.waitForEnd()) echo.failure = "its standard error did not end " + stderrOf.error();
  const auto ended = spawned->process->wait(kChildLimit);
  const auto state = spawned->process->poll();
  if (!ended.ok() || !*ended || !isExited(state, kEchoExitCode)) {
    echo.failure += " state " + stateText(state);
  }
  echo.output = stderrOf.raw();
  return echo;
}

// Each argument reaches the child as exactly one argument, unchanged, as both the C runtime and
// CommandLineToArgvW split the command line.
void checkCommandLines() {
  ::SetEnvironmentVariableW(kChildModeVariable, L"echo");
  const std::vector<std::string> arguments{
      "",
      "plain",
      "two words",
      " ",
      "tab\there",
      R"(say "hi")",
      R"(q")",
      R"(")",
      R"(C:\dir\sub)",
      R"(trailing\)",
      R"(trailing space\)",
      R"(trailing spaces\\)",
      R"(\\")",
      R"(a\\"b c\\)",
      R"({"listen":"127.0.0.1:1080", "dir":"C:\\x\\"})",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
  };
  const std::string self = ownPath();
  for (const auto& arg : arguments) {
    const Echo echo = runEcho(arg);
    const std::string what = "argument [" + arg + "]: ";
    check(echo.failure.empty(), what + echo.failure);
    check(echo.output.find("shell argc=2\nshell arg=" + hexOf(arg) + "\n") != std::string::npos,
          what + "as CommandLineToArgvW splits it: " + echo.output);
    bool ascii = true;
    for (const char c : arg)
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    check(!ascii || echo.output.find("crt argc=2\ncrt arg=" + hexOf(arg) + "\n") == 0,
          what + "as the C runtime splits it: " + echo.output);
    const auto line = windowsCommandLine(self, arg);
    check(line.ok() && echo.output.find("command line=" + hexOf(*line) + "\n") != std::string::npos,
          what + "the command line");
  }
  ::SetEnvironmentVariableW(kChildModeVariable, nullptr);
}

// The child's standard input and output are this process's, whatever they are: missing ones stay
// missing (or are the child's own console, which a console child gets without a window: Wine
// then puts the console's handles in the place of missing ones), a handle that is not inheritable
// reaches the child through a duplicate (the original stays as it was), and one handle given as
// both is listed once.
void checkStandardHandles(const std::string& dir) {
  const std::wstring file = wide(realSystem().files.join(dir, "standard.txt"));
  const win32::UniqueFileHandle plain(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  check(plain.valid(), "create standard.txt");
  UniqueHandle inheritable;
  check(::DuplicateHandle(::GetCurrentProcess(), plain.get(), ::GetCurrentProcess(),
                          inheritable.put(), 0, TRUE, DUPLICATE_SAME_ACCESS) != 0,
        "an inheritable duplicate");
  const HANDLE ownInput = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE ownOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);

  struct Setup {
    const char* name;
    HANDLE input;
    HANDLE output;
    std::string inputKind;
    std::string outputKind;
    bool writeOutput;
  };
  const std::vector<Setup> setups{
      {"the process's own", ownInput, ownOutput, handleKind(ownInput), handleKind(ownOutput),
       false},
      {"none, as in a service", nullptr, nullptr, "null", "null", false},
      // Wine hands INVALID_HANDLE_VALUE on as null; either way the child starts without one.
      {"invalid", INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, "null", "null", false},
      {"one non-inheritable file as both", plain.get(), plain.get(), "disk", "disk", true},
      {"an inheritable and a non-inheritable file", inheritable.get(), plain.get(), "disk", "disk",
       true},
      {"the same inheritable file as both", inheritable.get(), inheritable.get(), "disk", "disk",
       true},
  };
  ::SetEnvironmentVariableW(kChildModeVariable, L"echo");
  for (const auto& setup : setups) {
    const std::string what = std::string("standard handles ") + setup.name + ": ";
    ::SetFilePointer(plain.get(), 0, nullptr, FILE_BEGIN);
    ::SetEndOfFile(plain.get());
    ::SetEnvironmentVariableW(kChildStdoutVariable, setup.writeOutput ? L"1" : nullptr);
    ::SetStdHandle(STD_INPUT_HANDLE, setup.input);
    ::SetStdHandle(STD_OUTPUT_HANDLE, setup.output);
    const Echo echo = runEcho("std");
    ::SetStdHandle(STD_INPUT_HANDLE, ownInput);
    ::SetStdHandle(STD_OUTPUT_HANDLE, ownOutput);
    check(echo.failure.empty(), what + echo.failure);
    const std::string kinds = "stdin=" + setup.inputKind + "\nstdout=" + setup.outputKind + "\n";
    const bool missing = setup.input == nullptr && setup.output == nullptr;
    check(echo.output.ends_with(kinds) ||
              (missing && echo.output.ends_with("stdin=char\nstdout=char\n")),
          what + "the child saw: " + echo.output);
    if (setup.writeOutput) {
      std::string written(64, '\0');
      DWORD got = 0;
      ::SetFilePointer(plain.get(), 0, nullptr, FILE_BEGIN);
      ::ReadFile(plain.get(), written.data(), static_cast<DWORD>(written.size()), &got, nullptr);
      written.resize(got);
      check(written == kEchoStdoutLine, what + "the child's standard output: [" + written + "]");
    }
  }
  ::SetEnvironmentVariableW(kChildStdoutVariable, nullptr);
  ::SetEnvironmentVariableW(kChildModeVariable, nullptr);
  DWORD flags = 0;
  check(::GetHandleInformation(plain.get(), &flags) && (flags & HANDLE_FLAG_INHERIT) == 0,
        "the non-inheritable handle stays so");
}

void checkSpawnRefusals(const std::string& dir, const std::string& testcore) {
  auto& processes = realSystem().processes;
  auto& fs = realSystem().files;
  auto held = processes.holdExecutable(testcore);
  check(held.ok(), "hold the test core");
  if (!held.ok()) return;
  const auto nulArg = processes.spawn(**held, testcore, std::string("a\0b", 3));
  check(!nulArg.ok() && nulArg.error().code == 0 && nulArg.error().text == kNulInCommandLineText,
        "spawn with a NUL in the argument: " + errorOf(nulArg));
  const auto nulPath = processes.spawn(**held, testcore + std::string(1, '\0'), "x");
  check(!nulPath.ok() && nulPath.error().code == 0 && nulPath.error().text == kNulInCommandLineText,
        "spawn with a NUL in the path: " + errorOf(nulPath));
  // The path is only the program's name in its command line: what starts is the held file, even
  // under the name of a file that does not exist.
  auto missing = processes.spawn(**held, fs.join(dir, "missing.exe"), "exit:0");
  check(missing.ok(),
        "spawn under the name of a missing file starts the held file: " + errorOf(missing));
  if (missing.ok()) {
    const auto image = missing->process->imagePath();
    check(image.ok() && *image == testcore,
          "the image under the name of a missing file: " + textOf(image));
    (void)missing->process->terminate();
    (void)missing->process->waitForever();
  }

  const std::string text = fs.join(dir, "not a program.exe");
  check(writeFile(text, "not a program\r\n"), "write a text file");
  auto heldText = processes.holdExecutable(text);
  check(heldText.ok(), "hold the text file");
  if (!heldText.ok()) return;
  const auto notProgram = processes.spawn(**heldText, text, "x");
  check(codeOf(notProgram) == ERROR_BAD_EXE_FORMAT,
        "spawn of a file that is not a program: " + errorOf(notProgram));
}

// This process's variable `name` set to `value` (or removed, for null) while the object lives.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size != 0) {
      std::wstring old(size, L'\0');
      old.resize(::GetEnvironmentVariableW(name, old.data(), size));
      old_ = old;
    }
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// The test core works in its own folder (the folder of its final path), whatever this process's
// working folder, and gets this process's environment with PATH limited to the Windows folder's
// System32, the Windows folder, its Wbem and the core's folder. `policy` is "set" or "unset": what
// the start must decide about the image-load mitigation policy on this system's version.
void checkCoreStart(const std::string& dir, const std::string& testcore,
                    const std::string& policy) {
  const auto decided = win32::coreImageLoadPolicy();
  check(decided.has_value() == (policy == "set"), "the image-load policy is " +
                                                      std::string(decided ? "set" : "unset") +
                                                      ", expected " + policy);
  note("the image-load policy is " + std::string(decided ? "set" : "unset") + " on this system");

  const auto final = realSystem().processes.finalPath(testcore);
  check(final.ok() && final->starts_with("\\\\?\\"),
        "the test core's final path: " + textOf(final));
  if (!final.ok()) return;
  const std::string folder = final->substr(4, final->find_last_of('\\') - 4);
  std::wstring windows(MAX_PATH, L'\0');
  windows.resize(::GetSystemWindowsDirectoryW(windows.data(), MAX_PATH));
  const std::string system = win32::toUtf8(windows).value();
  const std::string expected = "cwd=" + folder + "\nPATH=" + system + "\\System32;" + system + ";" +
                               system + "\\System32\\Wbem;" + folder + "\nTAVRUNE_KEPT=kept\n";

  const ScopedVariable path(L"PATH", L"C:\\planted;C:\\windows\\system32");
  const ScopedVariable kept(L"TAVRUNE_KEPT", L"kept");
  // Not the Windows folder of PATH, which is the system's own. (Wine sets SystemRoot in every new
  // process, so what the core gets of it cannot be shown here.)
  const ScopedVariable root(L"SystemRoot", L"C:\\planted-root");
  std::wstring own(MAX_PATH, L'\0');
  own.resize(::GetCurrentDirectoryW(MAX_PATH, own.data()));
  check(::SetCurrentDirectoryW(wide(dir).c_str()) != 0, "enter " + dir);
  auto spawned = holdAndSpawn(testcore, "cwd;env:PATH;env:TAVRUNE_KEPT;exit:0");
  ::SetCurrentDirectoryW(own.c_str());
  check(spawned.ok(), "spawn of the test core: " + errorOf(spawned));
  if (!spawned.ok()) return;
  StreamCollector stderrOf(std::move(spawned->standardError));
  check(stderrOf.waitForEnd(), "the test core's standard error ends: " + stderrOf.error());
  check(stderrOf.lines() == expected,
        "the test core's folder and PATH: [" + stderrOf.lines() + "], expected [" + expected + "]");
  note("the test core reports: " + stderrOf.lines());
  (void)spawned->process->waitForever();
}

void checkProcesses(const std::string& base, const std::string& testcore) {
  auto& fs = realSystem().files;
  const std::string dir = fs.join(base, "processes");
  check(fs.createDirectories(dir).ok(), "createDirectories " + dir);
  checkWaitMilliseconds();
  checkNoSuchProcess();
  checkTestCore(testcore);
  checkLeakDetection(testcore);
  checkHeldExecutable(dir, testcore);
  checkFileKeys(dir, testcore);
  checkFinalPath(dir);
  checkCommandLines();
  checkStandardHandles(dir);
  checkSpawnRefusals(dir, testcore);
}

// Holds and starts `linked`, a path through a folder link that the case re-points all along
// between the admitted test core's folder and another program's, until the admitted core has
// started `starts` times through it (for 60 s at most). Every process that starts is the held
// file, and that is the admitted core: a held file that is another program is never started (the
// service refuses it by its digest), and a start whose image is not the held file is refused
// before the process runs.
void checkStartsThroughARepointedLink(const std::string& linked, const std::string& admitted,
                                      int starts) {
  auto& processes = realSystem().processes;
  std::string admittedKey;
  {
    auto direct = processes.holdExecutable(admitted);
    check(direct.ok(), "hold the admitted core: " + errorOf(direct));
    if (!direct.ok()) return;
    const auto key = (*direct)->fileKey();
    check(key.ok(), "file key of the admitted core");
    if (!key.ok()) return;
    admittedKey = *key;
  }
  int started = 0;
  int refused = 0;
  int other = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (started < starts && std::chrono::steady_clock::now() < end) {
    auto held = processes.holdExecutable(linked);
    if (!held.ok()) continue;  // the link was being replaced
    const auto key = (*held)->fileKey();
    check(key.ok(), "file key of the held file");
    if (!key.ok()) continue;
    if (*key != admittedKey) {
      ++other;
      continue;
    }
    auto spawned = processes.spawn(**held, linked, "exit:0");
    if (!spawned.ok()) {
      const bool notTheFile = spawned.error().text == kNotTheCheckedFileText;
      check(notTheFile, "a start through the link failed otherwise: " + spawned.error().fullText());
      if (notTheFile) ++refused;
      continue;
    }
    ++started;
    // The started process runs the held file: its image, opened while it runs (and so while no
    // one can replace it), is the admitted core.
    const auto image = spawned->process->imagePath();
    check(image.ok(), "image of a started core: " + textOf(image));
    if (image.ok()) {
      auto ofImage = processes.holdExecutable(*image);
      const auto imageKey = ofImage.ok() ? (*ofImage)->fileKey() : Result<std::string>(Error{});
      check(imageKey.ok() && *imageKey == admittedKey,
            "a started core is the admitted one: " + *image);
    }
    (void)spawned->process->terminate();
    (void)spawned->process->waitForever();
  }
  note("starts through the re-pointed link: " + std::to_string(started) + " started, " +
       std::to_string(refused) + " refused as not the checked file, " + std::to_string(other) +
       " held the other program");
  check(started == starts,
        "the admitted core started through the link " + std::to_string(starts) + " times");
}

// Which DACLs let every ordinary user read a file (the rule that decides whether the digest of a
// file that is not the admitted core may be told), over real descriptors built from SDDL, and the
// held test core's own DACL as Wine reports it.
// A security descriptor made from SDDL, with its owner and DACL (null when it has none); empty
// when the text cannot be made one, which is reported as a failed check.
struct SddlDescriptor {
  std::unique_ptr<void, decltype(&::LocalFree)> owned{nullptr, &::LocalFree};
  PSID owner = nullptr;
  PACL dacl = nullptr;
};

std::optional<SddlDescriptor> fromSddl(const std::wstring& sddl, const char* what) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    check(false, std::string("SDDL of ") + what + ": " + renderOsError(::GetLastError()));
    return std::nullopt;
  }
  SddlDescriptor made;
  made.owned.reset(descriptor);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  check(::GetSecurityDescriptorDacl(descriptor, &present, &made.dacl, &defaulted) != 0 &&
            ::GetSecurityDescriptorOwner(descriptor, &made.owner, &defaulted) != 0,
        std::string("DACL and owner of ") + what);
  if (!present) made.dacl = nullptr;
  return made;
}

void checkReadableByEveryone(const std::string& testcore) {
  struct Case {
    const wchar_t* sddl;
    bool readable;
    const char* what;
  };
  const std::array cases = {
      Case{L"D:(A;;FR;;;WD)", true, "Everyone may read"},
      Case{L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", true, "Users may read and execute"},
      Case{L"D:(A;;GR;;;AU)", true, "Authenticated Users with GENERIC_READ"},
      Case{L"D:(A;;GA;;;IU)", true, "INTERACTIVE with GENERIC_ALL"},
      Case{L"D:(A;;FA;;;SY)(A;;FA;;;BA)", false, "only the system and Administrators"},
      Case{L"D:(A;OICIIO;GR;;;BU)(A;;FA;;;SY)", false, "Users only through an inherit-only ACE"},
      Case{L"D:(D;;FR;;;WD)(A;;FA;;;SY)", false, "Everyone denied, the system allowed"},
      Case{L"D:(A;;FW;;;WD)", false, "Everyone may write, not read"},
      Case{L"D:(A;;0x100000;;;WD)", false, "Everyone may only wait on it"},
      Case{L"D:", false, "an empty DACL"},
  };
  for (const Case& c : cases) {
    const auto descriptor = fromSddl(c.sddl, c.what);
    if (!descriptor) continue;
    check(win32::daclGrantsEveryoneRead(descriptor->dacl) == c.readable,
          std::string(c.what) + (c.readable ? ": readable by everyone" : ": not readable"));
  }
  // A descriptor without a DACL (SDDL's "D:NO_ACCESS_CONTROL", which Wine turns into an empty one).
  check(win32::daclGrantsEveryoneRead(nullptr), "no DACL at all: readable by everyone");
  auto held = realSystem().processes.holdExecutable(testcore);
  check(held.ok(), "hold the test core: " + errorOf(held));
  if (!held.ok()) return;
  const auto readable = (*held)->readableByEveryone();
  check(readable.ok(), "readableByEveryone of the test core: " + errorOf(readable));
  if (readable.ok())
    note(std::string("the test core is readable by everyone: ") + (*readable ? "yes" : "no"));
}

// The rule for the core's location over real security descriptors, and what this Wine prefix
// says of the test core's own folders and of `openFolder` (a folder that everybody may write).
void checkTrustedLocation(const std::string& testcore, const std::string& openFolder) {
  const std::string service = win32::processUserSid();
  check(!service.empty(), "the service's own account can be read");
  LPWSTR serviceText = nullptr;
  if (service.empty() ||
      !::ConvertSidToStringSidW(const_cast<char*>(service.data()), &serviceText)) {
    return;
  }
  const std::wstring me(serviceText);
  ::LocalFree(serviceText);
  const std::wstring installer = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  using win32::LocationRole;
  struct Case {
    std::wstring sddl;
    bool othersCanChange;
    const char* what;
    LocationRole role = LocationRole::OwnFolder;
  };
  const std::vector<Case> cases = {
      {L"O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", false, "Users may read and execute"},
      {L"O:BAD:(A;;FA;;;BA)(A;;FA;;;" + installer + L")(A;;GRGX;;;WD)", false,
       "TrustedInstaller and Administrators own it, everyone reads"},
      {L"O:" + me + L"D:(A;;FA;;;" + me + L")", false, "the service's own account"},
      {L"O:SYD:(A;;FA;;;SY)(A;OICIIO;GA;;;CO)", false, "CREATOR OWNER through inherit-only"},
      {L"O:SYD:(A;;FA;;;SY)(A;OICIIO;FW;;;BU)", false, "Users may write only what inherits it"},
      {L"O:SYD:(D;;FA;;;BU)(A;;FA;;;SY)", false, "a deny ACE for Users"},
      {L"O:SYD:", false, "an empty DACL"},
      {L"O:SYD:(A;;FA;;;SY)(A;;FW;;;BU)", true, "Users with write"},
      {L"O:SYD:(A;;FA;;;SY)(A;;0x4;;;AU)", true, "Authenticated Users may add subfolders"},
      {L"O:SYD:(A;;FA;;;SY)(A;;0x4;;;AU)", false,
       "Authenticated Users may add subfolders to a folder above", LocationRole::Ancestor},
      {L"O:SYD:(A;;FA;;;SY)(A;;0x2;;;BU)", false, "Users may add files to a folder above",
       LocationRole::Ancestor},
      {L"O:SYD:(A;;FA;;;SY)(A;;0x40;;;BU)", true, "Users may delete children of a folder above",
       LocationRole::Ancestor},
      {L"O:SYD:(A;;FA;;;SY)(A;;GA;;;BU)", true, "Users with GENERIC_ALL on a folder above",
       LocationRole::Ancestor},
      {L"O:SYD:(A;;FA;;;SY)(A;;GW;;;BU)", false, "Users with GENERIC_WRITE on a folder above",
       LocationRole::Ancestor},
      {L"O:SYD:(A;;FA;;;SY)(A;;GW;;;BU)", true, "Users with GENERIC_WRITE on the file",
       LocationRole::File},
      {L"O:SYD:(A;;FA;;;SY)(A;;0x4;;;BU)", true, "Users may append to the file",
       LocationRole::File},
      {L"O:SYD:(A;;GA;;;WD)", true, "Everyone with GENERIC_ALL"},
      {L"O:SYD:(A;;GW;;;IU)", true, "INTERACTIVE with GENERIC_WRITE"},
      {L"O:SYD:(A;;0x40;;;BU)", true, "Users may delete children"},
      {L"O:SYD:(A;;SD;;;BU)", true, "Users may delete it"},
      {L"O:SYD:(A;;WD;;;BU)", true, "Users may change its DACL"},
      {L"O:SYD:(A;;WO;;;BU)", true, "Users may take it over"},
      {L"O:SYD:(A;OI;FW;;;BU)", true, "Users with write that also inherits"},
      {L"O:BUD:(A;;FA;;;SY)", true, "owned by Users"},
      {L"O:BAD:(A;;FA;;;BA)(A;;FW;;;S-1-5-21-1-2-3-1001)", true,
       "a trusted owner with an untrusted writer"},
  };
  for (const Case& c : cases) {
    const auto descriptor = fromSddl(c.sddl, c.what);
    if (!descriptor) continue;
    const bool got = win32::securityLetsOthersChange(descriptor->owner, descriptor->dacl,
                                                     const_cast<char*>(service.data()), c.role);
    check(got == c.othersCanChange,
          std::string(c.what) + (c.othersCanChange ? ": others can change it" : ": trusted"));
  }
  PSID system = nullptr;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
    check(win32::securityLetsOthersChange(system, nullptr, nullptr, win32::LocationRole::Ancestor),
          "no DACL at all: others can");
    ::FreeSid(system);
  }
  check(win32::securityLetsOthersChange(nullptr, nullptr, nullptr, win32::LocationRole::Ancestor),
        "no owner: others can");

  // A caller may name a pipe that he serves: it is refused, never opened.
  const std::wstring pipeName =
      L"\\\\.\\pipe\\tavrune-location-check-" + std::to_wstring(::GetCurrentProcessId());
  const win32::UniqueFileHandle server(::CreateNamedPipeW(
      pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
  check(static_cast<bool>(server), "a pipe to name: " + renderOsError(::GetLastError()));
  if (server) {
    const std::string named = win32::toUtf8(pipeName).value();
    const auto pipe = realSystem().processes.holdExecutable(named);
    check(!pipe.ok() && untrustedFolderOf(pipe.error()) == named,
          "holding a pipe is refused by its path, as given: " + errorOf(pipe));
  }

  auto held = realSystem().processes.holdExecutable(testcore);
  check(held.ok(),
        "the test core lies where only trusted accounts can change it: " + errorOf(held));
  const std::string planted = openFolder + "\\testcore.exe";
  if (!::CopyFileW(win32::toWide(testcore).value().c_str(), win32::toWide(planted).value().c_str(),
                   FALSE)) {
    check(false, "copy the test core into " + openFolder + ": " + renderOsError(::GetLastError()));
    return;
  }
  auto copy = realSystem().processes.holdExecutable(planted);
  check(!copy.ok() && untrustedFolderOf(copy.error()) == openFolder,
        "the copy in a folder that everybody may write is refused naming it: " + errorOf(copy));
}

// The walk's reads answered from the stock table (stock_descriptors.h); every path read is kept.
struct StockTable {
  std::vector<StockEntry> entries = stockEntries();
  std::vector<std::wstring> reads;

  Result<win32::Component> read(const std::wstring& path, win32::ComponentKind /*kind*/) {
    reads.push_back(path);
    for (const StockEntry& entry : entries) {
      if (entry.path != path) continue;
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
              withTrustedInstallerSid(entry.sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return osError(::GetLastError());
      }
      win32::Component component;
      component.descriptor = win32::UniqueLocalMemory(descriptor);
      component.attributes = (entry.directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) |
                             (entry.reparsePoint ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
      return component;
    }
    return osError(ERROR_FILE_NOT_FOUND);
  }
  win32::ComponentReader reader() {
    return [this](const std::wstring& path, win32::ComponentKind kind) { return read(path, kind); };
  }
};

std::string shown(const std::wstring& text) {
  return win32::toUtf8Lossy(text);
}

// The rule over the stock descriptors, each by the roles it can have for a core.
void checkStockRule() {
  using win32::LocationRole;
  struct Verdict {
    const wchar_t* path;
    LocationRole role;
    bool othersCanChange;
  };
  const std::vector<Verdict> verdicts = {
      // Authenticated Users may add a folder to C:\: harmless above a core, not beside it.
      {L"C:\\", LocationRole::Ancestor, false},
      {L"C:\\", LocationRole::OwnFolder, true},
      {L"C:\\Program Files", LocationRole::Ancestor, false},
      {L"C:\\Program Files", LocationRole::OwnFolder, false},
      {L"C:\\Windows", LocationRole::Ancestor, false},
      {L"C:\\Windows", LocationRole::OwnFolder, false},
      {L"C:\\Program Files\\Tavrune Helper", LocationRole::OwnFolder, false},
      {L"C:\\Program Files\\Tavrune Helper\\core.exe", LocationRole::File, false},
      // Users may add files and folders to C:\ProgramData and what inherits from it.
      {L"C:\\ProgramData", LocationRole::Ancestor, false},
      {L"C:\\ProgramData", LocationRole::OwnFolder, true},
      {L"C:\\ProgramData\\Tavrune", LocationRole::OwnFolder, true},
      {L"C:\\Users", LocationRole::Ancestor, false},
      {L"C:\\Users\\me", LocationRole::Ancestor, true},
      {L"C:\\Users\\me", LocationRole::OwnFolder, true},
      // Authenticated Users' modify, inherited from C:\, lets them delete and write.
      {L"C:\\Tools", LocationRole::Ancestor, true},
      {L"C:\\Tools\\core.exe", LocationRole::File, true},
      {L"C:\\core.exe", LocationRole::File, true},
      {L"C:\\Shared", LocationRole::Ancestor, true},
      {L"C:\\Shared\\Locked", LocationRole::OwnFolder, false},
      {L"C:\\Shared\\Locked\\core.exe", LocationRole::File, false},
  };
  const std::vector<StockEntry> entries = stockEntries();
  for (const Verdict& v : verdicts) {
    const std::string what = "stock " + shown(v.path) + " as " +
                             (v.role == LocationRole::Ancestor    ? "a folder above"
                              : v.role == LocationRole::OwnFolder ? "the core's folder"
                                                                  : "the core");
    std::optional<SddlDescriptor> descriptor;
    for (const StockEntry& entry : entries) {
      if (entry.path == v.path)
        descriptor = fromSddl(withTrustedInstallerSid(entry.sddl), what.c_str());
    }
    if (!descriptor) {
      check(false, what + ": no such entry");
      continue;
    }
    check(win32::securityLetsOthersChange(descriptor->owner, descriptor->dacl, nullptr, v.role) ==
              v.othersCanChange,
          what + (v.othersCanChange ? ": others can change it" : ": trusted"));
  }
}

// The whole walk over the stock table: the installed core is admitted, every other is refused at
// its first unsafe folder, and nothing below that folder is read.
void checkStockWalk() {
  for (const StockCore& core : stockCores()) {
    StockTable table;
    auto outcome = win32::walkToFile(core.path, table.reader(), nullptr);
    const std::string what = "the walk to stock " + shown(core.path);
    if (!core.refusedAt) {
      check(std::holds_alternative<win32::Component>(outcome), what + ": admitted");
      check(table.reads.size() == 4 && table.reads.back() == core.path,
            what + ": reads the three folders, then the file");
      continue;
    }
    const auto* place = std::get_if<win32::UntrustedPlace>(&outcome);
    check(place != nullptr && place->place == *core.refusedAt,
          what + ": refused at " + shown(*core.refusedAt) + ", got " +
              (place != nullptr ? shown(place->place) : std::string("no refusal")));
    check(!table.reads.empty() && table.reads.back() == *core.refusedAt,
          what + ": nothing below " + shown(*core.refusedAt) + " is read");
  }
  StockTable table;
  auto missing =
      win32::walkToFile(L"C:\\Program Files\\Tavrune Helper\\missing.exe", table.reader(), nullptr);
  const auto* error = std::get_if<Error>(&missing);
  check(error != nullptr && error->code == ERROR_FILE_NOT_FOUND,
        "the walk to a missing file in a safe folder gives the open's error");
}

// What is not a path on the machine's own fixed drives is refused as given before anything is
// opened: as text, and by holdExecutable and finalPath.
void checkLocalPaths(const std::string& testcore) {
  const std::vector<std::string> foreign = {
      "\\\\192.0.2.7\\share\\core.exe",
      "//192.0.2.7/share/core.exe",
      "\\\\?\\UNC\\192.0.2.7\\share\\core.exe",
      "\\\\.\\PhysicalDrive0",
      "\\\\.\\C:\\core.exe",
      "\\\\?\\C:\\core.exe",
      "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\core.exe",
      "\\??\\C:\\core.exe",
      "relative\\core.exe",
      "\\core.exe",
      "C:core.exe",
      "C:\\platform-check\\CON",
      "C:\\platform-check\\nul.txt",
      "Y:\\core.exe",  // no such drive in the prefix: not a fixed one
  };
  for (const std::string& path : foreign) {
    const auto wide = win32::toWide(path);
    check(wide.ok() && !win32::localFixedPath(*wide).has_value(), "not a local path: " + path);
    const auto held = realSystem().processes.holdExecutable(path);
    check(!held.ok() && untrustedFolderOf(held.error()) == path,
          "holdExecutable refuses " + path + " as given: " + errorOf(held));
    const auto final = realSystem().processes.finalPath(path);
    check(!final.ok() && untrustedFolderOf(final.error()) == path,
          "finalPath refuses " + path + " as given: " + errorOf(final));
  }
  const auto normalised = win32::localFixedPath(L"c:/Program Files/../Windows/./notepad.exe");
  check(normalised == std::optional<std::wstring>(L"c:\\Windows\\notepad.exe"),
        "a local path is normalised as text: " + shown(normalised.value_or(L"(refused)")));
  const auto own = win32::localFixedPath(win32::toWide(testcore).value());
  check(own == win32::toWide(testcore).value(), "the test core's path is local and kept as it is");
}

}  // namespace

// The connection peer lookup: a row built by hand is read with the table's byte orders, and this
// program's own loopback connection is found in the system's table. Windows lists that row with
// this process as its owner; Wine lists every row with owner 0, where the peer is unknown.
Ipv4Endpoint endpointOfAddress(const sockaddr_in& address) {
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address.sin_addr.s_addr, 4);
  endpoint.port = ::ntohs(address.sin_port);
  return endpoint;
}

void checkConnectionPeer() {
  MIB_TCPROW_OWNER_PID built{};
  const std::array<unsigned char, 4> loopbackBytes{127, 0, 0, 1};
  std::memcpy(&built.dwLocalAddr, loopbackBytes.data(), 4);
  std::memcpy(&built.dwRemoteAddr, loopbackBytes.data(), 4);
  built.dwLocalPort = ::htons(50123);
  built.dwRemotePort = ::htons(47991);
  built.dwOwningPid = 4321;
  const TcpOwnerRow row = win32::tcpOwnerRow(built);
  const Ipv4Endpoint client{{127, 0, 0, 1}, 50123};
  const Ipv4Endpoint service{{127, 0, 0, 1}, 47991};
  check(row.connection.local == client && row.connection.remote == service && row.ownerPid == 4321,
        "tcpOwnerRow reads network-order addresses and ports");
  const std::array rows{row};
  check(peerAmongRows(rows, TcpConnection{service, client}) == std::optional<std::uint32_t>(4321),
        "the built row names the peer of the service's side");

  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return check(false, "WSAStartup");
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  const bool listening =
      listener != INVALID_SOCKET &&
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::listen(listener, 4) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  check(listening, "a loopback listener");
  const SOCKET connecting = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const bool connected =
      listening && connecting != INVALID_SOCKET &&
      ::connect(connecting, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  const SOCKET accepted = connected ? ::accept(listener, nullptr, nullptr) : INVALID_SOCKET;
  sockaddr_in local{};
  sockaddr_in remote{};
  int localLength = sizeof(local);
  int remoteLength = sizeof(remote);
  const bool named =
      accepted != INVALID_SOCKET &&
      ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
      ::getpeername(accepted, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0;
  check(named, "an accepted loopback connection");
  if (named) {
    const TcpConnection own{endpointOfAddress(local), endpointOfAddress(remote)};
    const auto table = win32::readTcpOwnerRows();
    check(table.ok(), "readTcpOwnerRows: " + (table ? std::string() : table.error().fullText()));
    std::optional<std::uint32_t> listed;
    int found = 0;
    if (table) {
      for (const TcpOwnerRow& r : table.value()) {
        if (r.connection.local == own.remote && r.connection.remote == own.local) {
          ++found;
          listed = r.ownerPid;
        }
      }
    }
    check(found == 1,
          "the client side of this program's connection is listed once: " + std::to_string(found));
    const std::uint32_t self = ::GetCurrentProcessId();
    check(listed == std::optional<std::uint32_t>(self) || listed == std::optional<std::uint32_t>(0),
          "the client row is listed with this process or with owner 0");
    const auto peer = realSystem().connectionPeers.peerProcess(own);
    if (listed == std::optional<std::uint32_t>(0)) {
      std::printf("connection peer: the table lists owner 0 (Wine); the peer is unknown\n");
      check(!peer, "a row with owner 0 gives an unknown peer");
    } else {
      check(peer == std::optional<std::uint32_t>(self), "the peer of this program's connection");
    }
    TcpConnection missing = own;
    missing.remote.port = static_cast<std::uint16_t>(missing.remote.port + 1);
    check(!realSystem().connectionPeers.peerProcess(missing), "a connection that is not listed");
  }
  for (const SOCKET s : {accepted, connecting, listener}) {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
  ::WSACleanup();
}

int main(int argc, char** argv) {
  if (::GetEnvironmentVariableW(kChildModeVariable, nullptr, 0) != 0) return echoChild(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "exit-now") {
    std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach();
    exitProcessNow(7);
  }
  if (argc == 2 && argv[1] == winecheck::kIdentitySleeperArg) return winecheck::identitySleeper();
  if (argc > 3 && std::string(argv[1]) == "identity") {
    failures = winecheck::identityChecks(argv[2], argv[3]);
    std::printf("identity checks: %d failed\n", failures);
    return failures > 100 ? 100 : failures;
  }
  if (argc > 3 && std::string(argv[1]) == "processes") {
    checkProcesses(argv[2], argv[3]);
    checkReadableByEveryone(argv[3]);
    std::printf("process checks: %d failed\n", failures);
    return failures > 100 ? 100 : failures;
  }
  if (argc > 4 && std::string(argv[1]) == "core-start") {
    checkCoreStart(argv[2], argv[3], argv[4]);
    std::printf("core start checks: %d failed\n", failures);
    return failures > 100 ? 100 : failures;
  }
  if (argc > 3 && std::string(argv[1]) == "location") {
    checkTrustedLocation(argv[2], argv[3]);
    checkStockRule();
    checkStockWalk();
    checkLocalPaths(argv[2]);
    std::printf("location checks: %d failed\n", failures);
    return failures > 100 ? 100 : failures;
  }
  if (argc > 4 && std::string(argv[1]) == "link-starts") {
    checkStartsThroughARepointedLink(argv[2], argv[3], std::atoi(argv[4]));
    std::printf("link start checks: %d failed\n", failures);
    return failures > 100 ? 100 : failures;
  }
  const std::string base = argc > 1 ? argv[1] : "C:\\platform-check";
  checkOsError();
  checkWide();
  checkEnvironment();
  checkFiles(base);
  if (argc > 2) checkHeldFolderSpellings(base, argv[2]);
  checkSha256();
  checkThreads();
  checkClockAndProcess();
  checkUniqueHandle();
  checkConnectionPeer();
  std::printf("platform checks: %d failed\n", failures);
  return failures > 100 ? 100 : failures;
}
