#include "watchdog/marker_files.h"

#include <utility>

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

}  // namespace tavrune::watchdog
