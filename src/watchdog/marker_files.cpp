#include "watchdog/marker_files.h"

#include <utility>

namespace tavrune::watchdog {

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

GuiLockState MarkerFiles::probeGuiAlive(const std::string& sid) {
  const auto path = lockFilePath(sid);
  if (!path) return GuiLockState::ProbeFailed;
  if (!files_.attributesReadable(*path)) return GuiLockState::LockAbsent;
  const auto opened = files_.openExclusive(*path);
  if (!opened) return GuiLockState::ProbeFailed;
  return *opened == platform::ExclusiveOpen::Opened ? GuiLockState::LockFree
                                                    : GuiLockState::LockHeld;
}

std::optional<std::string> MarkerFiles::readMarker() {
  const auto path = markerPath();
  if (!path) return std::nullopt;
  auto text = files_.readAll(*path, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

void MarkerFiles::deleteMarker() {
  const auto dir = dataDirectory();
  if (!dir) return;
  (void)files_.removeEntryNoFollow(*dir, kMarkerFileName);
}

}  // namespace tavrune::watchdog
