#include "watchdog/marker_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_environment.h"
#include "fakes/fake_shared_files.h"
#include "platform/os_error.h"
#include "watchdog_test_support.h"

namespace tavrune::watchdog {
namespace {

using testing::FakeSharedFiles;
using testsupport::kLock;
using testsupport::kMarker;
using testsupport::kSid;

class MarkerFilesTest : public ::testing::Test {
 protected:
  testing::FakeEnvironment env_{"ProgramData", "/pd"};
  FakeSharedFiles files_;
  MarkerFiles markers_{env_, files_, "Tavrune"};
};

TEST_F(MarkerFilesTest, PathsLieUnderProgramDataAndTheDataDirectory) {
  EXPECT_EQ(markers_.dataDirectory(), "/pd/Tavrune");
  EXPECT_EQ(markers_.markerPath(), kMarker);
  EXPECT_EQ(markers_.lockFilePath(kSid), kLock);
  for (const bool set : {false, true}) {
    SCOPED_TRACE(set ? "empty" : "unset");
    if (set) {
      env_.set("ProgramData", "");
    } else {
      env_.unset("ProgramData");
    }
    EXPECT_EQ(markers_.dataDirectory(), std::nullopt);
    EXPECT_EQ(markers_.markerPath(), std::nullopt);
    EXPECT_EQ(markers_.lockFilePath(kSid), std::nullopt);
  }
}

TEST_F(MarkerFilesTest, ProbeGuiAliveTellsTheLockFilesState) {
  struct Case {
    const char* name;
    std::function<void(FakeSharedFiles&, testing::FakeEnvironment&)> arrange;
    GuiLockState expected;
    bool opensExclusively;
  };
  const Case cases[] = {
      {"missing", [](auto&, auto&) {}, GuiLockState::LockAbsent, false},
      {"attributes unreadable",
       [](FakeSharedFiles& f, auto&) {
         f.setFile(kLock, "");
         f.failAttributes(kLock);
       },
       GuiLockState::LockAbsent, false},
      {"present and closed", [](FakeSharedFiles& f, auto&) { f.setFile(kLock, ""); },
       GuiLockState::LockFree, true},
      {"held by the GUI client",
       [](FakeSharedFiles& f, auto&) {
         f.setFile(kLock, "");
         f.hold(kLock);
       },
       GuiLockState::LockHeld, true},
      {"exclusive open refused otherwise",
       [](FakeSharedFiles& f, auto&) {
         f.setFile(kLock, "");
         f.failOpenExclusive(kLock, platform::osError(5));
       },
       GuiLockState::ProbeFailed, true},
      {"gone between the two steps",
       [](FakeSharedFiles& f, auto&) {
         f.setFile(kLock, "");
         f.failOpenExclusive(kLock, platform::osError(2));
       },
       GuiLockState::ProbeFailed, true},
      {"ProgramData unset",
       [](FakeSharedFiles& f, testing::FakeEnvironment& e) {
         f.setFile(kLock, "");
         e.unset("ProgramData");
       },
       GuiLockState::ProbeFailed, false},
      {"ProgramData empty",
       [](FakeSharedFiles& f, testing::FakeEnvironment& e) {
         f.setFile(kLock, "");
         e.set("ProgramData", "");
       },
       GuiLockState::ProbeFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSharedFiles files;
    testing::FakeEnvironment env{"ProgramData", "/pd"};
    MarkerFiles markers{env, files, "Tavrune"};
    c.arrange(files, env);
    EXPECT_EQ(markers.probeGuiAlive(kSid), c.expected);
    EXPECT_EQ(files.calls(FakeSharedFiles::Op::OpenExclusive), c.opensExclusively ? 1U : 0U);
  }
}

TEST_F(MarkerFilesTest, ReadMarkerGivesTheTextOrNothing) {
  EXPECT_EQ(markers_.readMarker(), std::nullopt);
  files_.setFile(kMarker, "{}");
  EXPECT_EQ(markers_.readMarker(), "{}");
  files_.setFile(kMarker, std::string(kMaxMarkerBytes + 1, ' '));
  EXPECT_EQ(markers_.readMarker(), std::nullopt);
  files_.setFile(kMarker, std::string(kMaxMarkerBytes, ' '));
  EXPECT_EQ(markers_.readMarker()->size(), kMaxMarkerBytes);
  files_.failRead(kMarker, platform::osError(5));
  EXPECT_EQ(markers_.readMarker(), std::nullopt);
}

TEST_F(MarkerFilesTest, DeleteMarkerRemovesTheEntryOfTheDataDirectoryWithoutFollowingLinks) {
  files_.setFile(kMarker, "{}");
  markers_.deleteMarker();
  EXPECT_FALSE(files_.exists(kMarker));
  markers_.deleteMarker();  // missing: ignored
  files_.setFile(kMarker, "{}");
  files_.failRemove(platform::osError(5));
  markers_.deleteMarker();  // refused: ignored
  EXPECT_TRUE(files_.exists(kMarker));
  using Removal = std::pair<std::string, std::string>;
  EXPECT_EQ(files_.removals(), (std::vector<Removal>{{"/pd/Tavrune", "proxy_owner.json"},
                                                     {"/pd/Tavrune", "proxy_owner.json"},
                                                     {"/pd/Tavrune", "proxy_owner.json"}}));
  env_.unset("ProgramData");
  markers_.deleteMarker();
  EXPECT_EQ(files_.removals().size(), 3U);
}

// The data directory is opened once and held; opened afresh once it was removed, and tried again
// at each use while it cannot be opened, every use then failing as its file would.
TEST_F(MarkerFilesTest, TheDataDirectoryIsHeldAndOpenedAfreshOnlyWhenRemoved) {
  files_.setFile(kMarker, "{}");
  files_.setFile(kLock, "");
  EXPECT_EQ(markers_.readMarker(), "{}");
  EXPECT_EQ(markers_.probeGuiAlive(kSid), GuiLockState::LockFree);
  EXPECT_EQ(files_.calls(FakeSharedFiles::Op::OpenDirectory), 1U);

  files_.markRemoved();
  files_.failOpenDirectory(platform::osError(20));
  EXPECT_EQ(markers_.readMarker(), std::nullopt);
  EXPECT_EQ(markers_.probeGuiAlive(kSid), GuiLockState::LockAbsent);
  markers_.deleteMarker();
  EXPECT_TRUE(files_.exists(kMarker));
  EXPECT_EQ(files_.calls(FakeSharedFiles::Op::OpenDirectory), 4U);

  files_.failOpenDirectory(std::nullopt);
  EXPECT_EQ(markers_.readMarker(), "{}");
  EXPECT_EQ(markers_.probeGuiAlive(kSid), GuiLockState::LockFree);
  EXPECT_EQ(files_.calls(FakeSharedFiles::Op::OpenDirectory), 5U);
}

// Nothing in a data directory that is not the service's own is believed (the helper log moves it
// aside), and a lock counts only in a session folder that its user or a trusted account owns.
TEST_F(MarkerFilesTest, OnlyTheServicesOwnDataDirectoryAndTheUsersOwnSessionFolderCount) {
  const std::string session = "/pd/Tavrune/sessions/" + kSid;
  struct Case {
    const char* name;
    std::function<void(FakeSharedFiles&)> arrange;
    GuiLockState probed;
    std::optional<std::string> marker;
  };
  const Case cases[] = {
      {"the service's own", [](FakeSharedFiles&) {}, GuiLockState::LockHeld, "{}"},
      {"data directory of another owner",
       [](FakeSharedFiles& f) { f.setTrust("/pd/Tavrune", platform::FolderTrust::UntrustedOwner); },
       GuiLockState::LockAbsent, std::nullopt},
      {"data directory others may displace entries of",
       [](FakeSharedFiles& f) {
         f.setTrust("/pd/Tavrune", platform::FolderTrust::OthersMayDisplace);
       },
       GuiLockState::LockAbsent, std::nullopt},
      {"data directory whose access cannot be read",
       [](FakeSharedFiles& f) { f.setTrust("/pd/Tavrune", platform::osError(5)); },
       GuiLockState::LockAbsent, std::nullopt},
      {"session folder of the user",
       [&](FakeSharedFiles& f) { f.setDirectoryOwner(session, kSid); }, GuiLockState::LockHeld,
       "{}"},
      {"session folder another user made",
       [&](FakeSharedFiles& f) { f.setDirectoryOwner(session, "S-1-5-21-1000-2000-3000-1002"); },
       GuiLockState::LockAbsent, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSharedFiles files;
    MarkerFiles markers{env_, files, "Tavrune"};
    files.setFile(kMarker, "{}");
    files.setFile(kLock, "");
    files.hold(kLock);
    c.arrange(files);
    EXPECT_EQ(markers.probeGuiAlive(kSid), c.probed);
    EXPECT_EQ(markers.readMarker(), c.marker);
  }
}

TEST_F(MarkerFilesTest, ASidThatIsNoPlainNameIsNotProbed) {
  files_.setFile("/pd/Tavrune/sessions/app_alive.lock", "");
  for (const char* sid : {"", ".", "..", "a/..", "S-1\\x", "C:x"}) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(markers_.probeGuiAlive(sid), GuiLockState::ProbeFailed);
  }
  EXPECT_EQ(files_.calls(FakeSharedFiles::Op::Attributes), 0U);
}

// On real files: a FIFO or a link in place of the marker or the lock answers at once, as an
// unreadable marker and a failed probe, and the link's target is left as it was.
TEST(MarkerFilesOnDisk, AFifoOrALinkInPlaceOfTheFilesIsNeitherReadNorLocked) {
  namespace fs = std::filesystem;
  std::random_device random;
  const fs::path base = fs::temp_directory_path() / ("tavrune-markers-" + std::to_string(random()));
  const fs::path data = base / "Tavrune";
  const fs::path lockDir = data / "sessions" / kSid;
  fs::create_directories(lockDir);
  std::ofstream(base / "secret.json") << "{\"schema_version\":2}";
  testing::FakeEnvironment env{"ProgramData", base.string()};
  MarkerFiles markers{env, platform::systemSharedFiles(), "Tavrune"};

  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "symbolic link");
    fs::remove(data / "proxy_owner.json");
    fs::remove(lockDir / "app_alive.lock");
    for (const fs::path& at : {data / "proxy_owner.json", lockDir / "app_alive.lock"}) {
      if (fifo) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      } else {
        fs::create_symlink(base / "secret.json", at);
      }
    }
    EXPECT_EQ(markers.readMarker(), std::nullopt);
    EXPECT_EQ(markers.probeGuiAlive(kSid), GuiLockState::ProbeFailed);
  }
  fs::remove(data / "proxy_owner.json");
  fs::remove(lockDir / "app_alive.lock");
  std::ofstream(data / "proxy_owner.json") << "{}";
  std::ofstream(lockDir / "app_alive.lock") << "";
  EXPECT_EQ(markers.readMarker(), "{}");
  EXPECT_EQ(markers.probeGuiAlive(kSid), GuiLockState::LockFree);
  {
    std::ifstream in(base / "secret.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"schema_version\":2}");
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

}  // namespace
}  // namespace tavrune::watchdog
