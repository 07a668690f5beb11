// Checks of the watchdog's Windows platform layer (console session, user registry, internet
// options, shared files) that need a real Windows API; run under Wine by
// tests/wine/cases/95_watchdog.sh. Prints one line per failed check and "note:" lines for what
// Wine does with links, then "watchdog checks: N failed"; the exit status is the number of
// failures (at most 100).
//
//   watchdog_check.exe checks WORKDIR   run the checks, creating files below WORKDIR (which the
//                                       case has prepared with links made on the Linux side)
//   watchdog_check.exe sid            print the console user's SID (or "none")
//   watchdog_check.exe hold PATH STOPFILE
//                                       hold PATH open (created if missing; read, write and
//                                       delete shared, as a GUI client may), print "holding",
//                                       and close it when STOPFILE exists (at most 300 s)
#include <windows.h>
// After windows.h, which it needs.
#include <winioctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "check_report.h"
#include "platform/clock.h"
#include "platform/console_session.h"
#include "platform/internet_options.h"
#include "platform/registry_value.h"
#include "platform/shared_files.h"
#include "platform/system.h"
#include "platform/user_registry.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"
#include "watchdog/marker_files.h"
#include "watchdog/observations.h"
#include "watchdog/proxy_registry.h"

namespace {

using namespace tavrune;
using namespace tavrune::wine_checks;
using namespace tavrune::platform;

// The conversion result is unwrapped unchecked, so callers must pass text that `toWide` accepts;
// here that is the literals, the command line's paths and names built from them.
std::wstring wide(const std::string& s) {
  return win32::toWide(s).value();
}

// Directories count as well as files. A failed attribute query of whatever cause, a denied access
// included, reads as absent.
bool exists(const std::string& path) {
  return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// An existing file is truncated, a missing parent folder fails the check. The handle closes on
// return, which the exclusive opens that follow a call depend on.
void writeFile(const std::string& path, std::string_view contents) {
  const win32::UniqueFileHandle file(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  // A failed open short-circuits before WriteFile, so both failures end in the same one failed
  // check.
  check(file && ::WriteFile(file.get(), contents.data(), static_cast<DWORD>(contents.size()),
                            &written, nullptr),
        "write " + path);
}

// --- registry -------------------------------------------------------------------------------

const std::wstring kScratchKey = L"Software\\TavruneWatchdogCheck";

// The bytes are stored as given under whatever type number is passed, so a check can pair a type
// with data that does not suit it. Terminating zeros of strings are the caller's to include.
void setValue(HKEY key, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
  const LSTATUS status =
      ::RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  check(status == ERROR_SUCCESS, "RegSetValueExW " + win32::toUtf8Lossy(name));
}

// Each unit is stored low byte first, the order in which the registry holds its strings: u"a\0"s
// becomes 61 00 00 00. The view carries its length, so zeros inside the text are kept, provided
// the literal has the `s` suffix; without it the text would end at the first zero.
std::vector<BYTE> utf16(std::u16string_view text) {
  std::vector<BYTE> out;
  for (const char16_t u : text) {
    out.push_back(static_cast<BYTE>(u & 0xFF));
    out.push_back(static_cast<BYTE>(u >> 8));
  }
  return out;
}

// Values are written through HKEY_CURRENT_USER and read back through HKEY_USERS under `sid`, so
// `sid` must be the user this process runs as. If that second path cannot be opened, the function
// stops there, since every later check reads through it.
void checkRegistry(const std::string& sid) {
  using namespace std::string_literals;
  win32::UniqueHkey scratch;
  check(::RegCreateKeyExW(HKEY_CURRENT_USER, kScratchKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, scratch.put(), nullptr) == ERROR_SUCCESS,
        "RegCreateKeyExW of the scratch key");
  // The multiplier is odd, so 256 neighbouring bytes are all different (index 20 gives 260, stored
  // as 4). A read that is cut short, shifted or padded then differs from what was written.
  std::vector<BYTE> big(5000);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<BYTE>(i * 13);
  setValue(scratch.get(), L"sz", REG_SZ, utf16(u"127.0.0.1:8080\0"s));
  // A string that consists of its terminator alone: it must read as empty text, not as an error.
  setValue(scratch.get(), L"zero", REG_SZ, utf16(u"\0"s));
  setValue(scratch.get(), L"multi", REG_MULTI_SZ, utf16(u"a\0b\0\0"s));
  setValue(scratch.get(), L"expand", REG_EXPAND_SZ, utf16(u"%TEMP%\\x\0"s));
  setValue(scratch.get(), L"dword", REG_DWORD, {1, 0, 0, 0});
  // The value 1 with its most significant byte first. Read in the wrong order it would come out as
  // 16777216.
  setValue(scratch.get(), L"bigendian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1});
  // The same four bytes as the "dword" value, so that the type and not the size decides whether a
  // value is a number.
  setValue(scratch.get(), L"binary4", REG_BINARY, {1, 0, 0, 0});
  setValue(scratch.get(), L"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
  setValue(scratch.get(), L"big", REG_BINARY, big);
  setValue(scratch.get(), L"custom", 0x12345, {1, 2, 3});
  // 3000 characters and the terminator are 3001 units, or 6002 bytes.
  setValue(scratch.get(), L"longtext", REG_SZ, utf16(std::u16string(3000, u'x') + u"\0"s));

  UserRegistry& registry = realSystem().userRegistry;
  const std::string path = sid + "\\Software\\TavruneWatchdogCheck";
  // Opened for querying alone on purpose: the `setDword` check further down needs a key that may
  // not write.
  auto key = registry.openUsersSubkey(path, RegistryAccess::QueryValue);
  check(key.ok(), "openUsersSubkey of the scratch key under HKEY_USERS: " + errorOf(key));
  if (!key.ok()) return;
  // `k` refers into `key`, which must stay alive as long as the two lambdas below are used.
  auto& k = **key;

  // Folds value and error into one string. The "text:" prefix keeps an empty string apart from a
  // failure, and an error gives its code whether the read or the conversion refused.
  const auto text = [&](const char* name) {
    auto raw = k.readRaw(name);
    if (!raw) return "error " + std::to_string(raw.error().code);
    auto t = registryText(*raw);
    return t ? "text:" + *t : "error " + std::to_string(t.error().code);
  };
  // The counterpart of `text` for numbers: the same raw read, then the conversion that takes the
  // two DWORD types and refuses the others tried here.
  const auto number = [&](const char* name) {
    auto raw = k.readRaw(name);
    if (!raw) return "error " + std::to_string(raw.error().code);
    auto n = registryDword(*raw);
    return n ? "number:" + std::to_string(*n) : "error " + std::to_string(n.error().code);
  };
  // The message is built even when the check passes, so the value is read a second time for it.
  check(text("sz") == "text:127.0.0.1:8080", "REG_SZ reads as " + text("sz"));
  check(text("zero") == "text:", "REG_SZ of a zero reads as " + text("zero"));
  // The zero between two strings becomes a newline, and the closing zeros add none.
  check(text("multi") == "text:a\nb", "REG_MULTI_SZ reads as " + text("multi"));
  // The variable name must come back as written; expanding it would put this process's own
  // environment into the result.
  check(text("expand") == "text:%TEMP%\\x", "REG_EXPAND_SZ reads as " + text("expand"));
  // 222 is the code expected throughout for a value whose type does not fit the question, in
  // contrast to 2 for a value that does not exist.
  check(text("dword") == "error 222", "REG_DWORD as text: " + text("dword"));
  check(text("longtext") == "text:" + std::string(3000, 'x'), "a 6002-byte REG_SZ");
  check(number("dword") == "number:1", "REG_DWORD reads as " + number("dword"));
  check(number("bigendian") == "number:1", "REG_DWORD_BIG_ENDIAN reads as " + number("bigendian"));
  check(number("binary4") == "error 222", "REG_BINARY as a number: " + number("binary4"));
  check(number("qword") == "error 222", "REG_QWORD as a number: " + number("qword"));
  check(number("sz") == "error 222", "REG_SZ as a number: " + number("sz"));
  check(number("missing") == "error 2", "a missing value: " + number("missing"));
  const auto bigRaw = k.readRaw("big");
  check(bigRaw.ok() && bigRaw->type == REG_BINARY && bigRaw->data == big,
        "a 5000-byte REG_BINARY read whole: " + errorOf(bigRaw));
  // Here the raw read itself refuses the type, before any conversion is asked for.
  const auto custom = k.readRaw("custom");
  check(codeOf(custom) == 222, "a type above REG_QWORD: " + errorOf(custom));

  // Windows grants rights per opened key, so the refusal comes from how `key` was opened and not
  // from the user's rights on it: the same path opens for writing just below.
  const auto refused = k.setDword("dword", 0);
  check(codeOf(refused) == ERROR_ACCESS_DENIED,
        "setDword through a key opened for reading: " + errorOf(refused));
  auto writable = registry.openUsersSubkey(path, RegistryAccess::SetValue);
  check(writable.ok(), "open for writing: " + errorOf(writable));
  if (writable.ok()) {
    check((*writable)->setDword("written", 0x01020304).ok(), "setDword");
    // The value is read through the older read key, which shows that the write reached the
    // registry. 0x01020304 is 16909060; with its bytes reversed it would be 67305985.
    check(number("written") == "number:16909060", "the written value: " + number("written"));
  }
  // A well-formed SID with no hive under HKEY_USERS must give "not found", the case of a user who
  // is not logged on.
  const auto missing =
      registry.openUsersSubkey("S-1-5-21-9-9-9-9\\Software", RegistryAccess::QueryValue);
  check(codeOf(missing) == ERROR_FILE_NOT_FOUND, "a hive that is not loaded: " + errorOf(missing));
  ::RegDeleteTreeW(HKEY_CURRENT_USER, kScratchKey.c_str());
}

// The proxy values of this prefix's user through the watchdog's reader and cleaner.
void checkProxyValues(const std::string& sid) {
  using namespace std::string_literals;
  win32::UniqueHkey settings;
  check(::RegCreateKeyExW(
            HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, settings.put(), nullptr) == ERROR_SUCCESS,
        "open Internet Settings");
  // A proxy in use, as the cleaner is meant to find it. These writes replace whatever the prefix's
  // user had, and the end of the function deletes the three values instead of restoring them.
  setValue(settings.get(), L"ProxyEnable", REG_DWORD, {1, 0, 0, 0});
  setValue(settings.get(), L"ProxyServer", REG_SZ, utf16(u"127.0.0.1:8080\0"s));
  // Holds nothing but a terminator; the reader must report it as no URL at all.
  setValue(settings.get(), L"AutoConfigURL", REG_SZ, utf16(u"\0"s));

  const auto read = watchdog::readProxySettings(realSystem().userRegistry, sid);
  check(read.ok() && read->enabled && read->proxyServer == "127.0.0.1:8080" && !read->autoConfigUrl,
        "readProxySettings: " + errorOf(read));

  // ProgramData is redirected for this process before `markers` is handed the environment, so the
  // marker deleted below is the one written here. The subfolder has to carry the same name that
  // `markers` is given.
  const std::string base = "C:\\watchdog-check-data";
  ::SetEnvironmentVariableW(L"ProgramData", wide(base).c_str());
  ::CreateDirectoryW(wide(base).c_str(), nullptr);
  ::CreateDirectoryW(wide(base + "\\Tavrune").c_str(), nullptr);
  writeFile(base + "\\Tavrune\\proxy_owner.json", "{}");
  watchdog::MarkerFiles markers(realSystem().environment, realSystem().sharedFiles, "Tavrune");
  watchdog::WatchdogMemory memory;
  // Declared before `cleaner`, whose callback refers to it, so it is destroyed after it.
  std::vector<std::string> lines;
  watchdog::ProxyCleaner cleaner(realSystem().clock, realSystem().userRegistry,
                                 realSystem().internetOptions, markers, memory,
                                 [&](std::string_view line) { lines.emplace_back(line); });
  // The first field is the process id, the second the user whose hive is cleaned. The word
  // "direct" returns in parentheses in the logged line.
  cleaner.cleanProxy({4242, sid, realSystem().clock.monotonicNow()}, "direct");
  // The size is tested first so that `lines[0]` exists. Only the start of the line is compared,
  // because what follows depends on the run.
  check(
      lines.size() == 1 && lines[0].starts_with("cleaned ProxyEnable=0 (direct): observed alive "),
      "cleanProxy line: " + (lines.empty() ? std::string("none") : lines[0]));
  const auto after = watchdog::readProxySettings(realSystem().userRegistry, sid);
  // The cleanup switches the proxy off and leaves its address in place.
  check(after.ok() && !after->enabled && after->proxyServer == "127.0.0.1:8080",
        "after the cleanup ProxyEnable is 0 and ProxyServer unchanged");
  check(!exists(base + "\\Tavrune\\proxy_owner.json"), "the cleanup deleted the marker");

  // Emptied so that the count of one below belongs to the second cleanup.
  lines.clear();
  // An absent process id must print as "pid=?", and the error at the line's end is the 2 that a
  // missing hive gives.
  cleaner.cleanProxy({std::nullopt, "S-1-5-21-9-9-9-9", realSystem().clock.monotonicNow()},
                     "direct");
  check(lines.size() == 1 && lines[0].starts_with("cleanup failed (direct) pid=?: ") &&
            lines[0].ends_with(" (os error 2)"),
        "cleanup of a user whose hive is not loaded: " +
            (lines.empty() ? std::string("none") : lines[0]));
  ::RegDeleteValueW(settings.get(), L"ProxyEnable");
  ::RegDeleteValueW(settings.get(), L"ProxyServer");
  ::RegDeleteValueW(settings.get(), L"AutoConfigURL");
}

// --- shared files ---------------------------------------------------------------------------

// The folder `dir`, held; a failed check and nothing when it cannot be opened.
std::unique_ptr<SharedDirectory> heldFolder(const std::string& dir) {
  auto opened = realSystem().sharedFiles.openDirectory(dir);
  check(opened.ok(), "openDirectory " + dir + ": " + errorOf(opened));
  if (!opened.ok()) return nullptr;
  // Moves ownership of the open folder to the caller; it stays held until that pointer is
  // destroyed.
  return std::move(opened).value();
}

// Besides its own checks this leaves the folder WORK\Tavrune behind, which `checkLinks` opens
// later. The holds taken here end on return.
void checkSharedFiles(const std::string& work) {
  SharedFiles& files = realSystem().sharedFiles;
  const auto dir = heldFolder(work);
  if (!dir) return;
  const std::string lock = files.join(work, "app_alive.lock");
  writeFile(lock, "");
  check(dir->attributesReadable("app_alive.lock"), "attributes of an existing file");
  check(!dir->attributesReadable("missing.lock"), "attributes of a missing file");
  // The answer is a state and not a handle, and the probe must have closed the file again: the
  // loop's first holder shares nothing and could not open it otherwise.
  const auto free = dir->openExclusive("app_alive.lock");
  check(free.ok() && *free == ExclusiveOpen::Opened,
        "exclusive open of a closed file: " + errorOf(free));

  // Shares nothing, reading, and everything (printed as 0, 1 and 7). Even the last must be
  // reported as held, because an exclusive opener refuses to share the access the holder already
  // has.
  for (const DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ},
                            DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    // Closed at the end of each pass, so the next pass and the check after the loop start from a
    // free file.
    const win32::UniqueFileHandle holder(::CreateFileW(wide(lock).c_str(), GENERIC_READ, share,
                                                       nullptr, OPEN_EXISTING,
                                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    check(holder.valid(), "hold the lock file");
    // Windows does not apply share modes to a query of attributes, so this works even against a
    // holder that shares nothing.
    check(dir->attributesReadable("app_alive.lock"),
          "attributes of a held file, share " + std::to_string(share));
    // A held file is a successful answer with its own value; an error is kept for probes that
    // could not tell, such as the missing file below.
    const auto held = dir->openExclusive("app_alive.lock");
    check(held.ok() && *held == ExclusiveOpen::SharingViolation,
          "exclusive open of a held file, share " + std::to_string(share) + ": " + errorOf(held));
  }
  const auto released = dir->openExclusive("app_alive.lock");
  check(released.ok() && *released == ExclusiveOpen::Opened, "released again");
  const auto missing = dir->openExclusive("missing.lock");
  check(codeOf(missing) == ERROR_FILE_NOT_FOUND,
        "exclusive open of a missing file: " + errorOf(missing));

  ::CreateDirectoryW(wide(files.join(work, "sessions")).c_str(), nullptr);
  ::CreateDirectoryW(wide(files.join(work, "sessions\\S-1-5-21-1")).c_str(), nullptr);
  writeFile(files.join(work, "sessions\\S-1-5-21-1\\app_alive.lock"), "");
  const auto nested = dir->openExclusive("sessions/S-1-5-21-1/app_alive.lock");
  check(nested.ok() && *nested == ExclusiveOpen::Opened,
        "exclusive open two folders down: " + errorOf(nested));
  // A backslash, a parent step, a drive prefix and an empty component. The first names the very
  // file just opened with forward slashes, so it is the spelling that is refused.
  for (const char* bad : {"sessions\\S-1-5-21-1\\app_alive.lock", "../app_alive.lock", "C:x",
                          "sessions//app_alive.lock"}) {
    check(codeOf(dir->openExclusive(bad)) == ERROR_INVALID_NAME,
          std::string("a bad relative path: ") + bad);
  }

  const std::string marker = files.join(work, "marker.json");
  writeFile(marker, std::string(3000, 'm'));
  const auto whole = dir->readAll("marker.json", 3000);
  check(whole.ok() && *whole == std::string(3000, 'm'), "readAll: " + errorOf(whole));
  // The limit is inclusive: 3000 bytes pass at 3000. One less gives an error rather than the first
  // 2999 bytes.
  check(codeOf(dir->readAll("marker.json", 2999)) == 223, "readAll past the limit");
  {
    // Read while the GUI client holds it open for writing.
    const win32::UniqueFileHandle writer(::CreateFileW(wide(marker).c_str(), GENERIC_WRITE,
                                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    // Succeeds only if `readAll` itself shares writing, since the other handle already has write
    // access.
    check(dir->readAll("marker.json", 3000).ok(), "readAll of a file open for writing elsewhere");
  }
  // A hard link in place of the marker is not read.
  check(::CreateHardLinkW(wide(files.join(work, "hard.json")).c_str(), wide(marker).c_str(),
                          nullptr) != 0,
        "CreateHardLinkW");
  // A hard link is an ordinary name of the file and has no reparse attribute, so a test for
  // symbolic links would let it through.
  check(codeOf(dir->readAll("hard.json", 3000)) == 681, "readAll of a hard link");
  check(codeOf(dir->openExclusive("hard.json")) == 681, "exclusive open of a hard link");

  const std::string dataDir = files.join(work, "Tavrune");
  ::CreateDirectoryW(wide(dataDir).c_str(), nullptr);
  const auto data = heldFolder(dataDir);
  if (!data) return;
  writeFile(files.join(dataDir, "proxy_owner.json"), "{}");
  // The entry is named relative to the held folder, so the full path is not resolved again.
  // Repeating the call must report "not found", not success.
  const auto removed = data->removeEntryNoFollow("proxy_owner.json");
  check(removed.ok(), "remove the marker: " + errorOf(removed));
  check(!exists(files.join(dataDir, "proxy_owner.json")), "the marker is gone");
  check(codeOf(data->removeEntryNoFollow("proxy_owner.json")) == ERROR_FILE_NOT_FOUND,
        "remove a missing marker");
  ::CreateDirectoryW(wide(files.join(dataDir, "proxy_owner.json")).c_str(), nullptr);
  // The directory has the marker's exact name, so the refusal rests on what the entry is.
  // Junctions, also directories, are removed in `checkLinks`.
  check(codeOf(data->removeEntryNoFollow("proxy_owner.json")) == 336,
        "a plain directory is not removed");
  check(exists(files.join(dataDir, "proxy_owner.json")), "the directory stays");
  // The name must be a single component; this one would lead out of the held folder.
  check(codeOf(data->removeEntryNoFollow("..\\x")) == ERROR_INVALID_NAME,
        "a name with a separator");
  // Held without delete sharing, the data folder can be neither renamed nor replaced meanwhile.
  check(!::MoveFileExW(wide(dataDir).c_str(), wide(dataDir + "-moved").c_str(), 0),
        "rename of the held data folder");
  check(!data->removed(), "the held data folder is in place");
  // Forward slashes and a trailing separator name the same directory.
  writeFile(files.join(dataDir, "other.json"), "{}");
  // Opened while `data` still holds the same folder, so two holds must be able to exist side by
  // side.
  const auto slashed = heldFolder(work + "/Tavrune\\");
  check(slashed && slashed->removeEntryNoFollow("other.json").ok(),
        "a directory with a trailing '\\' and a '/'");
}

// Declared here because `checkLinks` calls it ahead of its definition.
bool makeJunction(const std::string& path, const std::string& target);

// Links made on the Linux side by the case: WORK\linked\proxy_owner.json and
// WORK\linked\app_alive.lock point at WORK\victim\secret.txt, WORK\linkdir points at
// WORK\victimdir (which holds a proxy_owner.json); WORK\fifos holds the FIFOs proxy_owner.json
// and app_alive.lock and a link linked.lock to the latter.
void checkLinks(const std::string& work) {
  SharedFiles& files = realSystem().sharedFiles;
  const std::string secret = files.join(work, "victim\\secret.txt");
  const std::string victimMarker = files.join(work, "victimdir\\proxy_owner.json");
  // Without the targets in place, the later checks that they survive would prove nothing about the
  // links.
  check(exists(secret) && exists(victimMarker), "the case prepared the link targets");

  if (const auto linked = heldFolder(files.join(work, "linked"))) {
    const auto read = linked->readAll("proxy_owner.json", 100);
    check(!read.ok(), "a Linux symlink in place of the marker is not read: " +
                          (read.ok() ? "read '" + *read + "'" : errorOf(read)));
    {
      // The GUI client's hold on the target would show as a sharing violation if the probe
      // reached it.
      const win32::UniqueFileHandle holder(::CreateFileW(wide(secret).c_str(), GENERIC_READ,
                                                         FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                         FILE_ATTRIBUTE_NORMAL, nullptr));
      const auto probe = linked->openExclusive("app_alive.lock");
      // A sharing violation counts as an ok result, so a probe that followed the link to the held
      // target fails this check too.
      check(!probe.ok(), "a Linux symlink in place of the lock is not opened: " +
                             (probe.ok() ? std::string("opened") : errorOf(probe)));
    }
    // Whether the link itself goes is left open and only noted; what is required is that its
    // target stays.
    const auto viaFileLink = linked->removeEntryNoFollow("proxy_owner.json");
    check(exists(secret), "the target of a linked marker survives");
    note("remove of a Linux symlink named proxy_owner.json: " + errorOf(viaFileLink) +
         (exists(files.join(work, "linked\\proxy_owner.json")) ? "; the link stays"
                                                               : "; the link is gone"));
  }

  // FIFOs that no one writes, and a link to one, in place of the marker and the lock: refused at
  // once, before any read or lock could wait on them.
  if (const auto fifos = heldFolder(files.join(work, "fifos"))) {
    // The third name is a link to a FIFO, so both the entry itself and what it leads to are
    // covered.
    for (const char* name : {"proxy_owner.json", "app_alive.lock", "linked.lock"}) {
      const auto read = fifos->readAll(name, 100);
      check(codeOf(read) == 681, std::string("readAll of the FIFO ") + name + ": " + errorOf(read));
      const auto probe = fifos->openExclusive(name);
      check(codeOf(probe) == 681,
            std::string("exclusive open of the FIFO ") + name + ": " + errorOf(probe));
    }
  }

  // Refusing at the open is what protects the target: without a held folder there is nothing to
  // call a removal on.
  const auto viaDirLink = files.openDirectory(files.join(work, "linkdir"));
  check(!viaDirLink.ok(), "a Linux symlink as the data folder is not opened");
  check(exists(victimMarker), "the file behind a linked data folder survives");
  note("open of a Linux symlink as the data folder: " + errorOf(viaDirLink));

  // The folder made by `checkSharedFiles`, which therefore has to run first.
  const auto data = heldFolder(files.join(work, "Tavrune"));
  if (!data) return;
  // Windows links, as far as Wine makes them.
  const std::string winLink = files.join(work, "Tavrune\\winlink.json");
  const BOOL made = ::CreateSymbolicLinkW(wide(winLink).c_str(), wide(secret).c_str(), 0);
  // A reported success is not enough: the link must also be visible, or the checks below would
  // test a missing file.
  if (made && exists(winLink)) {
    check(!data->readAll("winlink.json", 100).ok(), "a Windows symbolic link is not read");
    const auto r = data->removeEntryNoFollow("winlink.json");
    check(r.ok(), "remove a Windows symbolic link: " + errorOf(r));
    check(!exists(winLink), "the Windows link is gone");
    check(exists(secret), "its target survives");
  } else {
    note("CreateSymbolicLinkW made no link (result " + std::to_string(made) + ", error " +
         std::to_string(::GetLastError()) + ")");
  }
  const std::string junction = files.join(work, "Tavrune\\junction.json");
  if (makeJunction(junction, files.join(work, "victimdir"))) {
    check(!files.openDirectory(junction).ok(), "a junction is not opened as a data folder");
    // Must remove the junction itself, without entering it or emptying the directory it points to.
    const auto r = data->removeEntryNoFollow("junction.json");
    check(r.ok(), "remove a junction: " + errorOf(r));
    check(!exists(junction), "the junction is gone");
    check(exists(victimMarker), "the junction's target keeps its file");
  }
}

// A directory junction at `path` to `target` (FSCTL_SET_REPARSE_POINT with a mount point); false
// with a note when the system makes none.
bool makeJunction(const std::string& path, const std::string& target) {
  // A mount point is set on an existing, empty directory, so that directory comes first.
  if (!::CreateDirectoryW(wide(path).c_str(), nullptr)) {
    note("CreateDirectoryW for a junction failed with " + std::to_string(::GetLastError()));
    return false;
  }
  // The substitute name is the one the system follows and needs the NT prefix, so `target` must be
  // an absolute path with backslashes. The print name is for display.
  const std::wstring substitute = L"\\??\\" + wide(target);
  const std::wstring print = wide(target);
  // The reparse data counts bytes, not characters, and these lengths leave out the terminating
  // zeros.
  const auto substituteBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const auto printBytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  // Tag, data length, reserved; four name offsets and lengths; the two names with their zeros.
  std::vector<BYTE> buffer(std::size_t{8} + 8 + substituteBytes + 2 + printBytes + 2);
  // Stores a 16-bit field low byte first, as the reparse data has it.
  const auto put16 = [&](std::size_t at, WORD v) {
    buffer[at] = static_cast<BYTE>(v & 0xFF);
    buffer[at + 1] = static_cast<BYTE>(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  for (int i = 0; i < 4; ++i)
    buffer[static_cast<std::size_t>(i)] = static_cast<BYTE>((tag >> (8 * i)) & 0xFF);
  // The first eight bytes do not count towards the data length. For the target C:\x the names take
  // 16 and 8 bytes, the buffer is 8 + 8 + 16 + 2 + 8 + 2 = 44 bytes, and the length is 36.
  put16(4, static_cast<WORD>(buffer.size() - 8));
  put16(8, 0);
  put16(10, substituteBytes);
  // Name offsets count from byte 16, where the names begin. With a 16-byte substitute name the
  // print name is at offset 18, past the two-byte zero.
  put16(12, static_cast<WORD>(substituteBytes + 2));
  put16(14, printBytes);
  // Neither copy writes a terminator; the vector starts out as zeros, and the gaps left after each
  // name serve.
  std::memcpy(buffer.data() + 16, substitute.data(), substituteBytes);
  std::memcpy(buffer.data() + 16 + substituteBytes + 2, print.data(), printBytes);

  bool made = false;
  DWORD error = 0;
  {
    // Backup semantics are required to open a directory at all, and the reparse flag opens the
    // directory itself rather than what it might point to.
    const win32::UniqueFileHandle dir(
        ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD returned = 0;
    made =
        dir && ::DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    // Taken before the handle closes at the end of the block, since closing may change the last
    // error.
    error = ::GetLastError();
  }
  // The plain directory is removed again, so a failed attempt leaves nothing under the junction's
  // name.
  if (!made) {
    note("FSCTL_SET_REPARSE_POINT made no junction (error " + std::to_string(error) + ")");
    ::RemoveDirectoryW(wide(path).c_str());
    return false;
  }
  note("a junction was made");
  return true;
}

int hold(const std::string& path, const std::string& stopFile) {
  const win32::UniqueFileHandle file(
      ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    std::printf("cannot open %s: %lu\n", path.c_str(), ::GetLastError());
    return 2;
  }
  std::printf("holding\n");
  // Output to a pipe is buffered, so without the flush a waiting reader would not see the word
  // until the process ended.
  std::fflush(stdout);
  // 6000 waits of 50 ms make the 300 s. The stop file is looked for before each wait, so one that
  // already exists ends the hold at once.
  for (int i = 0; i < 6000 && !exists(stopFile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "hold") return hold(argv[2], argv[3]);
  if (argc == 2 && std::string(argv[1]) == "sid") {
    std::printf("%s\n", realSystem().consoleSession.consoleUserSid().value_or("none").c_str());
    return 0;
  }
  if (argc != 3 || std::string(argv[1]) != "checks") {
    std::printf("usage: watchdog_check.exe checks WORKDIR | sid | hold PATH STOPFILE\n");
    return 2;
  }
  const std::string work = argv[2];
  const auto sid = realSystem().consoleSession.consoleUserSid();
  // A missing user costs this one failed check and skips the registry parts; the file and link
  // checks run regardless.
  check(sid && sid->starts_with("S-1-5-21-"), "consoleUserSid: " + sid.value_or("none"));
  note("console user: " + sid.value_or("none"));
  // No result is checked for these two notifications; they show that the calls go through and
  // return.
  realSystem().internetOptions.setOption(kInternetOptionSettingsChanged);
  realSystem().internetOptions.setOption(kInternetOptionRefresh);
  if (sid) {
    checkRegistry(*sid);
    checkProxyValues(*sid);
  }
  // The order matters: the link checks use the Tavrune folder that the file checks create.
  checkSharedFiles(work);
  checkLinks(work);
  std::printf("watchdog checks: %d failed\n", failures);
  // A Unix shell sees one byte of the exit status, so 256 failures would look like 0 without the
  // cap.
  return failures > 100 ? 100 : failures;
}
