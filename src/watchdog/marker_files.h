#pragma once
// The two files the GUI client writes under {ProgramData}\{data dir}: the per-user GUI-alive lock
// file sessions\{sid}\app_alive.lock and the machine's marker file proxy_owner.json.
//
// Neither file can be located when the environment variable ProgramData is unset or empty.
//
// Both are reached relative to the data directory, held open (SharedFiles::openDirectory): it is
// opened at the first use that finds it, never created here, refused when it is a link or
// junction or is not the service's own (SharedDirectory::trust; the helper log moves such a
// folder aside, data_folder.h), and opened afresh once it is no longer the folder at its path
// (it was removed or renamed). While it cannot be
// opened, each use tries again; every operation then fails as the file's own failure would. No
// link is followed on the way to either file, and a link, FIFO or other file that is not a plain
// file of one name is never opened (shared_files.h).
//
// - `probeGuiAlive(sid)`: `ProbeFailed` without a ProgramData value or with a sid that is no plain
//   name; `LockAbsent` when the lock file's attributes cannot be read (not only when it is
//   missing; also when the data directory cannot be opened or a directory on the way is a link),
//   and when the folder sessions\{sid} is owned neither by {sid} nor by a trusted account
//   (SharedDirectory::ownedBy: another user may have made it); otherwise an exclusive open:
//   `LockFree` when it works (the file is closed again at once), `LockHeld` on a sharing violation
//   (another process holds the file open: the GUI client is alive), `ProbeFailed` on any other
//   failure.
// - `readMarker()`: the marker file's whole text, or nothing when it cannot be located or read. A
//   file larger than `kMaxMarkerBytes` counts as unreadable.
//   A link or a FIFO in its place counts as unreadable.
// - `deleteMarker()`: removes proxy_owner.json from the data directory without following links
//   (SharedDirectory::removeEntryNoFollow): a link planted under that name is removed itself, and
//   nothing is removed when the data directory itself is a link or junction. Every failure is
//   ignored.
//
// Nothing here writes a log line.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/data_folder.h"
#include "platform/environment.h"
#include "platform/shared_files.h"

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

}  // namespace tavrune::watchdog
