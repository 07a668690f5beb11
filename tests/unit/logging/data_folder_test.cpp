// The data folder judged as the service's own, over the fake file system: what is kept, what is
// moved aside and made afresh, and the line that tells it.
#include "logging/data_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_file_system.h"
#include "log_text.h"
#include "logging/helper_log.h"

namespace tavrune::logging {
namespace {

using platform::FolderTrust;
using platform::OwnFolderKind;
using testing::FakeClock;
using testing::FakeEnvironment;
using testing::FakeFileSystem;
using testing::kLogPath;
using testing::messagesOf;
using Op = FakeFileSystem::Op;

const std::string kDataDir = "/pd/Tavrune";
const std::string kSessionsDir = "/pd/Tavrune/sessions";
// The fake clock's time, 2025-03-01T07:05:09.042Z.
const std::string kAsideDir = "/pd/Tavrune.untrusted-20250301T070509Z";

class DataFolderTest : public ::testing::Test {
 protected:
  FakeFileSystem fs;
  FakeEnvironment env{"ProgramData", "/pd"};
  FakeClock clock;
  HelperLog log{clock, fs, env, "Tavrune"};
};

TEST_F(DataFolderTest, AMissingDataFolderIsMadeWithItsOwnAccessAndSoIsTheFolderOfSessions) {
  log.append("[helper] first");

  EXPECT_EQ(fs.ownKind(kDataDir), OwnFolderKind::Data);
  EXPECT_EQ(fs.ownKind(kSessionsDir), OwnFolderKind::Sessions);
  EXPECT_EQ(messagesOf(fs.contents(kLogPath).value_or("")),
            std::vector<std::string>{"[helper] first"});
}

// A folder that was there before the service: kept when it is the service's own, else moved aside
// with what it holds, made afresh, and the move told first in the fresh helper.log.
TEST(DataFolderCases, AFolderThatIsNotTheServicesOwnIsMovedAsideAndMadeAfresh) {
  const FakeEnvironment env{"ProgramData", "/pd"};
  const FakeClock clock;
  struct Case {
    const char* name;
    Result<FolderTrust> trust;
    std::optional<std::string> line;  // nothing: kept
  };
  const Case cases[] = {
      {"trusted owner", FolderTrust::Trusted, std::nullopt},
      {"untrusted owner", FolderTrust::UntrustedOwner,
       "[helper] moved /pd/Tavrune aside to Tavrune.untrusted-20250301T070509Z: it is owned by an "
       "account that is not trusted; made it afresh"},
      {"others may displace entries", FolderTrust::OthersMayDisplace,
       "[helper] moved /pd/Tavrune aside to Tavrune.untrusted-20250301T070509Z: others may remove "
       "or replace its entries; made it afresh"},
      {"unreadable", Error{5, "Access denied (os error 5)", {}},
       "[helper] moved /pd/Tavrune aside to Tavrune.untrusted-20250301T070509Z: its owner and "
       "access cannot be read (Access denied (os error 5)); made it afresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fs;
    HelperLog log(clock, fs, env, "Tavrune");
    fs.setContents(kDataDir + "/helper.log", "planted\n");
    fs.setContents(kDataDir + "/proxy_owner.json", "{}");
    fs.setTrust(kDataDir, c.trust);

    log.append("[helper] next");

    if (!c.line) {
      EXPECT_FALSE(fs.isDirectory(kAsideDir));
      EXPECT_EQ(messagesOf(fs.contents(kLogPath).value_or("")),
                (std::vector<std::string>{"<malformed: planted>", "[helper] next"}));
      EXPECT_EQ(fs.contents(kDataDir + "/proxy_owner.json"), "{}");
      continue;
    }
    EXPECT_EQ(fs.contents(kAsideDir + "/helper.log"), "planted\n");
    EXPECT_EQ(fs.contents(kAsideDir + "/proxy_owner.json"), "{}");
    EXPECT_EQ(fs.ownKind(kDataDir), OwnFolderKind::Data);
    EXPECT_EQ(fs.contents(kDataDir + "/proxy_owner.json"), std::nullopt);
    EXPECT_EQ(messagesOf(fs.contents(kLogPath).value_or("")),
              (std::vector<std::string>{*c.line, "[helper] next"}));
    // The fresh folder is held: later lines neither judge nor move anything again.
    log.append("[helper] later");
    EXPECT_EQ(fs.calls(Op::RenameAside), 1U);
    EXPECT_EQ(messagesOf(fs.contents(kLogPath).value_or("")),
              (std::vector<std::string>{*c.line, "[helper] next", "[helper] later"}));
  }
}

TEST_F(DataFolderTest, AFolderOfSessionsThatIsNotTheServicesOwnIsMovedAsideInTheDataFolder) {
  fs.setContents(kSessionsDir + "/S-1-5-21-1/app_alive.lock", "");
  fs.setTrust(kSessionsDir, FolderTrust::UntrustedOwner);

  log.append("[helper] next");

  EXPECT_EQ(
      fs.contents(kDataDir + "/sessions.untrusted-20250301T070509Z/S-1-5-21-1/app_alive.lock"), "");
  EXPECT_EQ(fs.ownKind(kSessionsDir), OwnFolderKind::Sessions);
  EXPECT_FALSE(fs.isDirectory(kSessionsDir + "/S-1-5-21-1"));
  EXPECT_EQ(messagesOf(fs.contents(kLogPath).value_or("")),
            (std::vector<std::string>{"[helper] moved /pd/Tavrune/sessions aside to "
                                      "sessions.untrusted-20250301T070509Z: it is owned by an "
                                      "account that is not trusted; made it afresh",
                                      "[helper] next"}));
}

// Nothing is written into a folder that is not the service's own and cannot be moved aside;
// the next line tries again.
TEST_F(DataFolderTest, AFolderThatCannotBeMovedAsideIsNotWrittenIn) {
  fs.setContents(kDataDir + "/helper.log", "planted\n");
  fs.setTrust(kDataDir, FolderTrust::UntrustedOwner);
  fs.injectFailure(Op::RenameAside, Error{32, "sharing violation (os error 32)", {}}, kDataDir, 1);

  log.append("[helper] lost");
  EXPECT_EQ(fs.contents(kLogPath), "planted\n");
  EXPECT_FALSE(fs.isDirectory(kAsideDir));

  log.append("[helper] kept");
  EXPECT_EQ(fs.contents(kAsideDir + "/helper.log"), "planted\n");
  EXPECT_EQ(messagesOf(fs.contents(kLogPath).value_or("")).back(), "[helper] kept");
}

// Moved away by another process, the log folder is found again at the next rotation, or when a
// write fails: made afresh at its path, and the log goes on there.
TEST(DataFolderCases, ALogFolderMovedAwayIsFoundAgainAtItsPath) {
  const FakeEnvironment env{"ProgramData", "/pd"};
  const FakeClock clock;
  struct Case {
    const char* name;
    bool overThreshold;  // the next line rotates
    bool writeFails;
  };
  const Case cases[] = {{"at the rotation", true, false}, {"when a write fails", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fs;
    HelperLog log(clock, fs, env, "Tavrune");
    log.append("[helper] first");
    if (c.overThreshold) fs.appendContents(kLogPath, std::string(1'048'576, 'a'));
    fs.moveDirectory(kDataDir, "/pd/Tavrune.away");
    if (c.writeFails) {
      fs.injectFailure(Op::Write, Error{5, "Input/output error (os error 5)", {}},
                       "/pd/Tavrune/helper.log", 1);
    }

    log.append("[helper] second");

    EXPECT_EQ(messagesOf(fs.contents(kLogPath).value_or("")),
              std::vector<std::string>{"[helper] second"});
    EXPECT_EQ(fs.ownKind(kDataDir), OwnFolderKind::Data);
    EXPECT_FALSE(fs.contents("/pd/Tavrune.away/helper.log.1"));
    EXPECT_TRUE(fs.contents("/pd/Tavrune.away/helper.log"));
  }
}

TEST(DataFolderNames, TheAsideNameIsTheFolderNameWithTheUtcTime) {
  // 2027-01-03T00:15:00.999Z in 100 ns ticks since 1601.
  const platform::SystemTime t{platform::kUnixEpochAsFileTime + 1'798'935'300'999ULL * 10'000};
  EXPECT_EQ(asideNameOf("Tavrune", t), "Tavrune.untrusted-20270103T001500Z");
  EXPECT_EQ(asideNameOf("Tavrune", platform::SystemTime{0}), std::nullopt);
}

}  // namespace
}  // namespace tavrune::logging
