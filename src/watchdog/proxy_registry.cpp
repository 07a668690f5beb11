/*
 * Reads a user's proxy values from the registry and, for a Clean decision, switches the proxy off.
 * Both paths build the key name with internetSettingsPath and request just the access they need.
 * cleanProxy writes the registry first and drops the marker, the observation and the pending
 * record after that has succeeded, so a failed write leaves them as the basis for another attempt.
 */
#include "watchdog/proxy_registry.h"

#include <utility>

namespace tavrune::watchdog {
namespace {

constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kAutoConfigUrl = "AutoConfigURL";

std::optional<std::string> readText(platform::RegistryKey& key, std::string_view name) {
  auto raw = key.readRaw(name);
  if (!raw) return std::nullopt;
  auto text = platform::registryText(*raw);
  // Empty text becomes an absent value here, so ProxySettings filled by readProxySettings never
  // holds an empty string.
  if (!text || text->empty()) return std::nullopt;
  return std::move(text).value();
}

// Writes ProxyEnable=0 and tells the system; the key is closed when this returns.
Status switchOff(platform::UserRegistry& registry, platform::InternetOptions& internet,
                 const std::string& sid) {
  TAVRUNE_ASSIGN_OR_RETURN(
      const auto key,
      registry.openUsersSubkey(internetSettingsPath(sid), platform::RegistryAccess::SetValue));
  TAVRUNE_TRY(key->setDword(kProxyEnable, 0));
  // Whatever these two calls report is not looked at: once the value is written, the switch-off
  // counts as done.
  internet.setOption(platform::kInternetOptionSettingsChanged);
  internet.setOption(platform::kInternetOptionRefresh);
  return {};
}

}  // namespace

std::string internetSettingsPath(std::string_view sid) {
  std::string path(sid);
  path += '\\';
  path += kInternetSettingsSubkey;
  return path;
}

Result<ProxySettings> readProxySettings(platform::UserRegistry& registry, const std::string& sid) {
  TAVRUNE_ASSIGN_OR_RETURN(
      const auto key,
      registry.openUsersSubkey(internetSettingsPath(sid), platform::RegistryAccess::QueryValue));
  ProxySettings settings;
  if (auto raw = key->readRaw(kProxyEnable)) {
    const auto number = platform::registryDword(*raw);
    settings.enabled = number && *number != 0;
  }
  settings.proxyServer = readText(*key, kProxyServer);
  settings.autoConfigUrl = readText(*key, kAutoConfigUrl);
  return settings;
}

ProxyCleaner::ProxyCleaner(const platform::Clock& clock, platform::UserRegistry& registry,
                           platform::InternetOptions& internet, MarkerFiles& markers,
                           WatchdogMemory& memory, WatchdogLine log)
    : clock_(clock),
      registry_(registry),
      internet_(internet),
      markers_(markers),
      memory_(memory),
      log_(std::move(log)) {}

void ProxyCleaner::cleanProxy(const Clean& target, std::string_view mode) {
  // The age is taken before the registry work, so the logged milliseconds do not include the time
  // the write takes.
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.monotonicNow() -
                                                                        target.observedAt);
  const std::uint64_t ageMs = platform::wholeMillis(age);
  const std::string pid = pidText(target.pid);
  // A std::string cannot be joined to a string_view with `+`, hence the copy for the two log
  // lines.
  const std::string modeText(mode);

  if (const Status off = switchOff(registry_, internet_, target.sid); !off) {
    log_("cleanup failed (" + modeText + ") pid=" + pid + ": " + off.error().text);
    return;
  }
  log_("cleaned ProxyEnable=0 (" + modeText + "): observed alive " + std::to_string(ageMs) +
       "ms ago pid=" + pid);
  // With the file gone, a later promoteMarker cannot turn the same old values into a new
  // observation.
  markers_.deleteMarker();
  dropObservation(memory_, target.sid);
  // Unlike empty() on a standard container, this call is no query: it clears the slot, even when
  // the record there belongs to another user.
  memory_.pending.empty();
}

}  // namespace tavrune::watchdog
