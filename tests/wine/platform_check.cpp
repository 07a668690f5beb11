// Checks of the Windows platform layer (src/platform/win32) that need a real Windows API; run
// under Wine by tests/wine/cases/60_platform_layer.sh. Prints one line per failed check and
// "platform checks: N failed"; the exit status is the number of failures (at most 100).
//
//   platform_check.exe WORKDIR   run the checks, creating files below WORKDIR
//   platform_check.exe exit-now  end through exitProcessNow(7) while another thread is busy
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process_info.h"
#include "platform/sha256.h"
#include "platform/threads.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace {

using namespace tavrune;
using namespace tavrune::platform;

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::printf("FAILED: %s\n", what.c_str());
}

std::string errorOf(const Status& s) {
  return s.ok() ? "ok" : s.error().text;
}
template <typename T>
std::string errorOf(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text;
}
template <typename T>
std::int64_t codeOf(const Result<T>& r) {
  return r.ok() ? 0 : r.error().code;
}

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
  const auto& env = processEnvironment();
  check(env.get("TAVRUNE_CHECK") == std::optional<std::string>("x\xc3\xa9"), "get");
  check(env.get("TAVRUNE_CHECK_EMPTY") == std::optional<std::string>(""), "get of empty value");
  check(env.get("TAVRUNE_CHECK_LONG") == std::optional<std::string>(std::string(5000, 'q')),
        "get of a long value");
  check(!env.get("TAVRUNE_CHECK_NOT_SET"), "get of a missing variable");
  check(!env.get("TAVRUNE_CHECK_LONE"), "a value that is not UTF-16 counts as not set");
}

void checkFiles(const std::string& base) {
  auto& fs = localFileSystem();
  const std::string dir = fs.join(base, "a\\b/c");
  check(fs.createDirectories(dir).ok(), "createDirectories: " + errorOf(fs.createDirectories(dir)));
  check(fs.createDirectories(dir + "\\").ok(), "createDirectories of an existing directory");
  check(fs.join("C:\\x\\", "y") == "C:\\x\\y" && fs.join("C:\\x", "y") == "C:\\x\\y", "join");

  const std::string file = fs.join(dir, "log.txt");
  {
    auto first = fs.openAppend(file);
    auto second = fs.openAppend(file);
    check(first.ok() && second.ok(), "two appenders: " + errorOf(first) + ", " + errorOf(second));
    if (!first.ok() || !second.ok()) return;
    check((*first)->writeAll(bytesOf("one\n")).ok(), "writeAll");
    check((*second)->writeAll(bytesOf("two\n")).ok(), "writeAll through the second handle");
    check((*first)->writeAll(bytesOf("three\n")).ok(), "writeAll again");
    const auto size = (*first)->size();
    check(size.ok() && *size == 14, "size after three appends");
    check(fs.renameReplacing(file, file + ".1").ok(), "rename while open");
    check(!fs.exists(file) && fs.exists(file + ".1"), "exists after rename");

    auto reader = fs.openRead(file + ".1");
    check(reader.ok(), "openRead: " + errorOf(reader));
    if (reader.ok()) {
      std::string text(64, '\0');
      const auto n = (*reader)->read(std::as_writable_bytes(std::span(text)));
      check(n.ok() && text.substr(0, *n) == "one\ntwo\nthree\n", "appends in order");
      const auto end = (*reader)->read(std::as_writable_bytes(std::span(text)));
      check(end.ok() && *end == 0, "read at end of file gives 0");
    }
    check(fs.remove(file + ".1").ok(), "remove while open for reading and appending");
  }
  check(codeOf(fs.openRead(fs.join(dir, "missing"))) == 2, "openRead of a missing file");
  const auto removeMissing = fs.remove(fs.join(dir, "missing"));
  check(!removeMissing.ok() && removeMissing.error().code == 2, "remove of a missing file");

  {
    auto plain = fs.openAppend(fs.join(dir, "plain"));
    check(plain.ok(), "create plain");
  }
  const auto underFile = fs.createDirectories(fs.join(dir, "plain\\sub"));
  check(!underFile.ok() && underFile.error().code == ERROR_DIRECTORY,
        "createDirectories below a file: " + errorOf(underFile));

  {
    auto x = fs.openAppend(fs.join(dir, "x"));
    auto y = fs.openAppend(fs.join(dir, "y"));
    check(x.ok() && y.ok() && (*x)->writeAll(bytesOf("x")).ok(), "create x and y");
  }
  check(fs.renameReplacing(fs.join(dir, "x"), fs.join(dir, "y")).ok(), "rename over a file");
  {
    auto y = fs.openAppend(fs.join(dir, "y"));
    check(y.ok() && (*y)->size().value() == 1, "the replaced file holds the moved one");
  }

  // A hard link planted at the log's path must not be written through, under either name.
  const std::string target = fs.join(dir, "target");
  const std::string link = fs.join(dir, "hard-link");
  {
    auto t = fs.openAppend(target);
    check(t.ok(), "create target");
  }
  check(::CreateHardLinkW(wide(link).c_str(), wide(target).c_str(), nullptr) != 0,
        "CreateHardLinkW");
  const auto viaLink = fs.openAppend(link);
  check(codeOf(viaLink) == ERROR_CANT_ACCESS_FILE,
        "openAppend of a hard link: " + errorOf(viaLink));
  check(codeOf(fs.openAppend(target)) == ERROR_CANT_ACCESS_FILE,
        "openAppend of a file with two links");
  check(codeOf(fs.openAppend(dir)) != 0, "openAppend of a directory");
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
  const auto launched = systemThreads().launch("w4b-hash", [&] {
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
  const std::uint64_t now = systemClock().systemNow().ticksSince1601;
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
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "exit-now") {
    std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach();
    exitProcessNow(7);
  }
  const std::string base = argc > 1 ? argv[1] : "C:\\platform-check";
  checkOsError();
  checkWide();
  checkEnvironment();
  checkFiles(base);
  checkSha256();
  checkThreads();
  checkClockAndProcess();
  checkUniqueHandle();
  std::printf("platform checks: %d failed\n", failures);
  return failures > 100 ? 100 : failures;
}
