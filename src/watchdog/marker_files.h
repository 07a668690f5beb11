#pragma once
// The marker files: the two files the GUI client writes under {ProgramData}\{data dir}, the
// per-user GUI-alive lock sessions\{sid}\app_alive.lock and the machine's marker proxy_owner.json,
// and what the watchdog takes from them.
//
// `MarkerFiles` reaches both through the data directory, held open: opened at the first use that
// finds it, never created here, refused when it is a link or junction or not the service's own
// (SharedDirectory::trust; the helper log moves such a folder aside, data_folder.h), and opened
// afresh once it is no longer the folder at its path. While it cannot be located (ProgramData unset
// or empty) or opened, every use fails as the file's own failure would. No link is followed
// on the way, and nothing but a plain file of one name is ever opened (shared_files.h).
// `probeGuiAlive(sid)` answers `LockHeld` only when an exclusive open meets a sharing violation
// (the GUI client is alive); `LockAbsent` when the lock's attributes cannot be read or the folder
// sessions\{sid} is owned neither by {sid} nor by a trusted account; `ProbeFailed` without a
// ProgramData value, for a sid that is no plain name, and on any other failure. `readMarker()`
// gives the whole text, nothing for a file larger than `kMaxMarkerBytes`; `deleteMarker()` removes
// the entry itself, never a link's target, and ignores every failure.
//
// `parseRawMarker(text)` reads the marker's JSON value before any check of what it says: an object
// whose known keys ("schema_version", "host", "port", "proxy_server", "set_at", "pid") are all
// optional, null meaning missing, or an array of exactly those six values in that order. Anything
// else is nothing: not one JSON value of valid UTF-8 (a byte order mark included), a key given
// twice, an integer field that is no JSON integer of signed 64 bits (8080.0 is not), a text field
// that is no JSON string.
//
// `MarkerPromoter::promoteMarker(sid)` turns a schema 2 marker into the user's observation,
// observed now on the monotonic clock, when its host is loopback, its port 1 to 65535, its
// proxy_server present and its set_at (parseSetAt) at most 7 days before the system clock (a future
// one is accepted); it writes "observed alive: sid={sid} pid={pid} proxy={proxy_server}" (pid "?"
// when there is none) and inserts or replaces the entry. A schema 1 marker writes "marker schema v1
// (legacy) for user {sid} — not promoted to observation; awaiting v2 GUI rewrite" (an em dash,
// U+2014); every other marker, or none, is left alone without a word. Nothing else here logs.
//
// Thread safety: every member may be called from any thread, by several at once (the loop's check
// and the PRESHUTDOWN cleanup); the table's lock is held only for the insertion. `parseRawMarker`
// is a pure function.
//
// Misuse: what is given to MarkerFiles and MarkerPromoter must outlive them. Failures never reach
// the caller as anything but the answers above:
//
//   MarkerFiles markers(env, files, "Tavrune");
//   MarkerPromoter promoter(clock, markers, memory.observations, log);
//   if (markers.probeGuiAlive(sid) == GuiLockState::LockHeld) promoter.promoteMarker(sid);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/data_folder.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/shared_files.h"
#include "watchdog/log_line.h"
#include "watchdog/observations.h"

namespace tavrune::watchdog {

enum class GuiLockState { LockAbsent, LockFree, LockHeld, ProbeFailed };

inline constexpr std::string_view kMarkerFileName = "proxy_owner.json";
inline constexpr std::string_view kSessionsDirName = logging::kSessionsFolderName;
inline constexpr std::string_view kLockFileName = "app_alive.lock";
// A marker is a few hundred bytes; anything this large is not one.
inline constexpr std::size_t kMaxMarkerBytes = 1U << 20;

class MarkerFiles {
 public:
  // `env` and `files` must outlive this object.
  MarkerFiles(const platform::Environment& env, platform::SharedFiles& files,
              std::string dataDirName);

  [[nodiscard]] std::optional<std::string> dataDirectory() const;
  [[nodiscard]] std::optional<std::string> lockFilePath(std::string_view sid) const;
  [[nodiscard]] std::optional<std::string> markerPath() const;

  [[nodiscard]] GuiLockState probeGuiAlive(const std::string& sid);
  [[nodiscard]] std::optional<std::string> readMarker();
  void deleteMarker();

 private:
  const platform::Environment& env_;
  platform::SharedFiles& files_;
  const std::string dataDirName_;
  std::mutex mutex_;
  // Shared with the operations that use it, so that a reopening never pulls it from under them.
  std::shared_ptr<platform::SharedDirectory> dir_;  // under mutex_

  // The held data directory, opened afresh when there is none or it was removed; nothing when it
  // cannot be opened.
  [[nodiscard]] std::shared_ptr<platform::SharedDirectory> heldDirectory();
};

// The marker's fields as read; each is absent when missing or null.
struct RawMarker {
  std::optional<std::int64_t> schemaVersion{};
  std::optional<std::string> host{};
  std::optional<std::int64_t> port{};
  std::optional<std::string> proxyServer{};
  std::optional<std::string> setAt{};
  std::optional<std::int64_t> pid{};
  friend bool operator==(const RawMarker&, const RawMarker&) = default;
};

[[nodiscard]] std::optional<RawMarker> parseRawMarker(std::string_view text);

inline constexpr long long kMaxMarkerAgeMillis = 604'800'000;
inline constexpr long long kCurrentMarkerSchema = 2;
inline constexpr long long kLegacyMarkerSchema = 1;

class MarkerPromoter {
 public:
  // Everything given must outlive this object.
  MarkerPromoter(const platform::Clock& clock, MarkerFiles& markers, ObservationTable& table,
                 WatchdogLine log);

  void promoteMarker(const std::string& sid);

 private:
  const platform::Clock& clock_;
  MarkerFiles& markers_;
  ObservationTable& table_;
  WatchdogLine log_;
};

}  // namespace tavrune::watchdog
