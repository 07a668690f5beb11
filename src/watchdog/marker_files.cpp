#include "watchdog/marker_files.h"

#include <array>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "watchdog/civil_time.h"
#include "watchdog/proxy_server.h"

namespace tavrune::watchdog {

namespace {

// The user's session folder below the data directory, in the form SharedDirectory takes.
std::optional<std::string> sessionEntryOf(std::string_view sid) {
  if (sid.empty() || sid == "." || sid == ".." ||
      sid.find_first_of("/\\:") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string relative(kSessionsDirName);
  relative += '/';
  relative += sid;
  return relative;
}

}  // namespace

MarkerFiles::MarkerFiles(const platform::Environment& env, platform::SharedFiles& files,
                         std::string dataDirName)
    : env_(env), files_(files), dataDirName_(std::move(dataDirName)) {}

std::optional<std::string> MarkerFiles::dataDirectory() const {
  const auto programData = env_.get("ProgramData");
  if (!programData || programData->empty()) return std::nullopt;
  return files_.join(*programData, dataDirName_);
}

std::optional<std::string> MarkerFiles::lockFilePath(std::string_view sid) const {
  const auto dir = dataDirectory();
  if (!dir) return std::nullopt;
  return files_.join(files_.join(files_.join(*dir, kSessionsDirName), sid), kLockFileName);
}

std::optional<std::string> MarkerFiles::markerPath() const {
  const auto dir = dataDirectory();
  if (!dir) return std::nullopt;
  return files_.join(*dir, kMarkerFileName);
}

std::shared_ptr<platform::SharedDirectory> MarkerFiles::heldDirectory() {
  const auto path = dataDirectory();
  if (!path) return nullptr;
  const std::lock_guard lock(mutex_);
  if (dir_ && dir_->removed()) dir_.reset();
  if (!dir_) {
    auto opened = files_.openDirectory(*path);
    if (!opened) return nullptr;
    // Not the service's own: the helper log moves it aside; nothing in it is believed meanwhile.
    const auto trust = (*opened)->trust();
    if (!trust || *trust != platform::FolderTrust::Trusted) return nullptr;
    dir_ = std::move(opened).value();
  }
  return dir_;
}

GuiLockState MarkerFiles::probeGuiAlive(const std::string& sid) {
  const auto session = sessionEntryOf(sid);
  if (!session || !dataDirectory()) return GuiLockState::ProbeFailed;
  const std::string entry = *session + '/' + std::string(kLockFileName);
  const auto dir = heldDirectory();
  if (!dir || !dir->attributesReadable(entry)) return GuiLockState::LockAbsent;
  // A lock in a folder another user made under this user's name tells nothing of this user.
  const auto owned = dir->ownedBy(*session, sid);
  if (!owned || !*owned) return GuiLockState::LockAbsent;
  const auto opened = dir->openExclusive(entry);
  if (!opened) return GuiLockState::ProbeFailed;
  return *opened == platform::ExclusiveOpen::Opened ? GuiLockState::LockFree
                                                    : GuiLockState::LockHeld;
}

std::optional<std::string> MarkerFiles::readMarker() {
  const auto dir = heldDirectory();
  if (!dir) return std::nullopt;
  auto text = dir->readAll(kMarkerFileName, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

void MarkerFiles::deleteMarker() {
  if (const auto dir = heldDirectory()) (void)dir->removeEntryNoFollow(kMarkerFileName);
}

namespace {

using nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The fields in the order of the array form.
constexpr std::array<std::string_view, 6> kKeys{"schema_version", "host",   "port",
                                                "proxy_server",   "set_at", "pid"};

// Reads one field's value into `marker`; false when its type is wrong. Null leaves it absent.
bool readField(std::size_t index, const json& value, RawMarker& marker) {
  if (value.is_null()) return true;
  const bool integerField = index == 0 || index == 2 || index == 5;
  if (integerField) {
    std::int64_t number = 0;
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      number = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
      number = value.get<std::int64_t>();
    } else {
      return false;  // a fraction, an exponent, a value beyond 64 bits, or not a number
    }
    (index == 0 ? marker.schemaVersion : index == 2 ? marker.port : marker.pid) = number;
    return true;
  }
  if (!value.is_string()) return false;
  (index == 1   ? marker.host
   : index == 3 ? marker.proxyServer
                : marker.setAt) = value.get<std::string>();
  return true;
}

}  // namespace

std::optional<RawMarker> parseRawMarker(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return std::nullopt;  // the parser would skip it

  bool duplicate = false;
  std::set<std::string> topLevelKeys;
  const json::parser_callback_t noteKeys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      if (!topLevelKeys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  const json value = json::parse(text, noteKeys, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;

  RawMarker marker;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const auto it = value.find(kKeys[i]);
      if (it != value.end() && !readField(i, *it, marker)) return std::nullopt;
    }
    return marker;
  }
  if (value.is_array() && value.size() == kKeys.size()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!readField(i, value[i], marker)) return std::nullopt;
    }
    return marker;
  }
  return std::nullopt;
}

namespace {

// The system clock as milliseconds since 1970-01-01, 0 when it reads earlier.
WideInt unixMillis(platform::SystemTime t) {
  if (t.ticksSince1601 < platform::kUnixEpochAsFileTime) return 0;
  return static_cast<WideInt>((t.ticksSince1601 - platform::kUnixEpochAsFileTime) / 10'000);
}

}  // namespace

MarkerPromoter::MarkerPromoter(const platform::Clock& clock, MarkerFiles& markers,
                               ObservationTable& table, WatchdogLine log)
    : clock_(clock), markers_(markers), table_(table), log_(std::move(log)) {}

void MarkerPromoter::promoteMarker(const std::string& sid) {
  const auto text = markers_.readMarker();
  if (!text) return;
  const auto marker = parseRawMarker(*text);
  if (!marker || !marker->schemaVersion) return;
  if (*marker->schemaVersion == kLegacyMarkerSchema) {
    log_("marker schema v1 (legacy) for user " + sid +
         " \u2014 not promoted to observation; awaiting v2 GUI rewrite");
    return;
  }
  if (*marker->schemaVersion != kCurrentMarkerSchema) return;
  if (!marker->host || !marker->port || *marker->port < 1 || *marker->port > 65535 ||
      !marker->proxyServer || !marker->setAt) {
    return;
  }
  const auto setAt = parseSetAt(*marker->setAt);
  if (!setAt) return;
  // 128 bits hold any difference of these two, so nothing saturates.
  if (unixMillis(clock_.systemNow()) - *setAt > kMaxMarkerAgeMillis) return;
  if (!isLoopbackHost(*marker->host)) return;

  log_("observed alive: sid=" + sid + " pid=" + pidText(marker->pid) +
       " proxy=" + *marker->proxyServer);
  table_.insertOrReplace(
      sid, Observation{marker->pid, *marker->proxyServer, *marker->host,
                       static_cast<std::uint16_t>(*marker->port), clock_.monotonicNow()});
}

}  // namespace tavrune::watchdog
