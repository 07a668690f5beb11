#pragma once
// The two files the GUI client writes under {ProgramData}\{data dir}: the per-user GUI-alive lock
// file sessions\{sid}\app_alive.lock and the machine's marker file proxy_owner.json.
//
// Neither file can be located when the environment variable ProgramData is unset or empty.
//
// - `probeGuiAlive(sid)`: `ProbeFailed` without a ProgramData value; `LockAbsent` when the lock
//   file's attributes cannot be read (not only when it is missing); otherwise an exclusive open:
//   `LockFree` when it works (the file is closed again at once), `LockHeld` on a sharing violation
//   (another process holds the file open: the GUI client is alive), `ProbeFailed` on any other
//   failure.
// - `readMarker()`: the marker file's whole text, or nothing when it cannot be located or read. A
//   file larger than `kMaxMarkerBytes` counts as unreadable.
// - `deleteMarker()`: removes proxy_owner.json from the data directory without following links
//   (SharedFiles::removeEntryNoFollow): a link planted under that name is removed itself, and
//   nothing is removed when the data directory itself is a link or junction. Every failure is
//   ignored.
//
// Nothing here writes a log line.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/shared_files.h"

namespace tavrune::watchdog {

enum class GuiLockState { LockAbsent, LockFree, LockHeld, ProbeFailed };

inline constexpr std::string_view kMarkerFileName = "proxy_owner.json";
inline constexpr std::string_view kSessionsDirName = "sessions";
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
};

}  // namespace tavrune::watchdog
