#pragma once
// The console user's proxy values in the registry: reading them, and switching the proxy off.
//
// The key is "{sid}\Software\Microsoft\Windows\CurrentVersion\Internet Settings" under
// HKEY_USERS.
//
// `readProxySettings(sid)`: opens the key with KEY_QUERY_VALUE (failure: the error, and the check
// bails "registry-read-failed"), reads "ProxyEnable" as a 32-bit number, "ProxyServer" and
// "AutoConfigURL" as text (registry_value.h), all three whatever the others gave, and closes the
// key. A value that is missing, of another type or length, or an empty text counts as absent; the
// proxy is enabled only when ProxyEnable reads as a nonzero number.
//
// `cleanProxy(target, mode)`: opens the key with KEY_SET_VALUE and sets ProxyEnable to the
// REG_DWORD 0; only after a successful write it calls InternetSetOptionW with
// INTERNET_OPTION_SETTINGS_CHANGED and then INTERNET_OPTION_REFRESH. The key is closed before
// anything is logged. Then either
// - the open or the write failed: "cleanup failed ({mode}) pid={pid}: {error}" ({error} the
//   system's message and " (os error {code})"), and nothing else changes; or
// - "cleaned ProxyEnable=0 ({mode}): observed alive {ms}ms ago pid={pid}" ({ms} the whole
//   milliseconds since the observation's observedAt), then the marker file is deleted (failures
//   ignored), the user's observation dropped and the pending residue slot emptied, whatever it
//   held.
// Only ProxyEnable is changed; ProxyServer, AutoConfigURL and every other value stay.
//
// Thread safety: may be called from any thread; no lock of the watchdog's memory is held during a
// registry call, and never two at once.

#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/internet_options.h"
#include "platform/result.h"
#include "platform/user_registry.h"
#include "watchdog/check_outcome.h"
#include "watchdog/log_line.h"
#include "watchdog/marker_files.h"
#include "watchdog/observations.h"

namespace tavrune::watchdog {

inline constexpr std::string_view kInternetSettingsSubkey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct ProxySettings {
  std::optional<std::string> proxyServer;
  std::optional<std::string> autoConfigUrl;
  bool enabled = false;
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// "{sid}\Software\Microsoft\Windows\CurrentVersion\Internet Settings".
[[nodiscard]] std::string internetSettingsPath(std::string_view sid);

[[nodiscard]] Result<ProxySettings> readProxySettings(platform::UserRegistry& registry,
                                                      const std::string& sid);

class ProxyCleaner {
 public:
  // Everything given must outlive this object.
  ProxyCleaner(const platform::Clock& clock, platform::UserRegistry& registry,
               platform::InternetOptions& internet, MarkerFiles& markers, WatchdogMemory& memory,
               WatchdogLine log);

  void cleanProxy(const Clean& target, std::string_view mode);

 private:
  const platform::Clock& clock_;
  platform::UserRegistry& registry_;
  platform::InternetOptions& internet_;
  MarkerFiles& markers_;
  WatchdogMemory& memory_;
  WatchdogLine log_;
};

}  // namespace tavrune::watchdog
