#include "watchdog/marker_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_shared_files.h"
#include "platform/os_error.h"
#include "platform/system.h"
#include "watchdog_test_support.h"

namespace tavrune::watchdog {
namespace {

using testing::FakeSharedFiles;
using testsupport::kLock;
using testsupport::kMarker;
using testsupport::kSid;
using namespace std::chrono_literals;

// The fakes come before markers_, which is built from them and sees later changes to them, such as
// a variable unset in the middle of a test.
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
  // Unset and empty must give the same result; an empty base would otherwise lead to a path
  // outside the intended directory.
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
    // Whether the probe gets as far as the exclusive open, its second step after reading the
    // attributes.
    bool opensExclusively;
  };
  // Absence is decided by the attributes alone. Once the exclusive open is tried, an error other
  // than the file being held is ProbeFailed, even error 2, so a file that vanishes in between is
  // not reported as LockAbsent.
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
    // Fresh fakes for each row, since an injected failure or a held lock would carry over into the
    // next one.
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
  // One byte over the limit gives nothing at all, not a shortened text; a marker of exactly the
  // limit is returned whole.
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
  // The three attempts are the successful one, the one on a missing file and the refused one.
  // Directory and entry name are passed separately, as removal works on an entry of the directory.
  EXPECT_EQ(files_.removals(), (std::vector<Removal>{{"/pd/Tavrune", "proxy_owner.json"},
                                                     {"/pd/Tavrune", "proxy_owner.json"},
                                                     {"/pd/Tavrune", "proxy_owner.json"}}));
  env_.unset("ProgramData");
  markers_.deleteMarker();
  // Without ProgramData there is no directory to remove from, so the count stays at 3.
  EXPECT_EQ(files_.removals().size(), 3U);
}

// The data directory is opened once and held; opened afresh once it was removed, and tried again
// at each use while it cannot be opened, every use then failing as its file would.
TEST_F(MarkerFilesTest, TheDataDirectoryIsHeldAndOpenedAfreshOnlyWhenRemoved) {
  files_.setFile(kMarker, "{}");
  files_.setFile(kLock, "");
  EXPECT_EQ(markers_.readMarker(), "{}");
  EXPECT_EQ(markers_.probeGuiAlive(kSid), GuiLockState::LockFree);
  // The read and the probe shared a single opening of the directory.
  EXPECT_EQ(files_.calls(FakeSharedFiles::Op::OpenDirectory), 1U);

  files_.markRemoved();
  files_.failOpenDirectory(platform::osError(20));
  EXPECT_EQ(markers_.readMarker(), std::nullopt);
  EXPECT_EQ(markers_.probeGuiAlive(kSid), GuiLockState::LockAbsent);
  markers_.deleteMarker();
  EXPECT_TRUE(files_.exists(kMarker));
  // One opening from before, plus one failed attempt each for the read, the probe and the
  // deletion: 1 + 3 = 4.
  EXPECT_EQ(files_.calls(FakeSharedFiles::Op::OpenDirectory), 4U);

  files_.failOpenDirectory(std::nullopt);
  EXPECT_EQ(markers_.readMarker(), "{}");
  EXPECT_EQ(markers_.probeGuiAlive(kSid), GuiLockState::LockFree);
  // With the failure lifted, the read opens the directory and the probe uses it again, which adds
  // one and not two.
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
  // The lock file that "", "." or "a/.." would reach if they were put into the path unchecked. It
  // exists so that a wrongly accepted name has something to find.
  files_.setFile("/pd/Tavrune/sessions/app_alive.lock", "");
  for (const char* sid : {"", ".", "..", "a/..", "S-1\\x", "C:x"}) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(markers_.probeGuiAlive(sid), GuiLockState::ProbeFailed);
  }
  // The names are turned down before any file is looked at.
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
  MarkerFiles markers{env, platform::realSystem().sharedFiles, "Tavrune"};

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

// The marker's JSON value as read.

const RawMarker kFull{2, "127.0.0.1", 8080, "127.0.0.1:8080", "2030-01-01T00:00:00Z", 1234};

TEST(MarkerFilesParse, ReadsTheObjectAndTheArrayForm) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<RawMarker> expected;
  };
  const Case cases[] = {
      {"object",
       R"({"schema_version":2,"host":"127.0.0.1","port":8080,"proxy_server":"127.0.0.1:8080","set_at":"2030-01-01T00:00:00Z","pid":1234})",
       kFull},
      {"array in field order",
       R"([2,"127.0.0.1",8080,"127.0.0.1:8080","2030-01-01T00:00:00Z",1234])", kFull},
      {"white space around", " \r\n\t{\"port\":1}\n\t ", RawMarker{.port = 1}},
      {"empty object", "{}", RawMarker{}},
      {"nulls are missing keys",
       R"({"schema_version":null,"host":null,"port":null,"proxy_server":null,"set_at":null,"pid":null})",
       RawMarker{}},
      {"array of nulls", "[null,null,null,null,null,null]", RawMarker{}},
      {"unknown keys skipped whatever their value",
       R"({"extra":{"port":"x","a":[1.5,{}]},"pid":-7,"other":1e99})", RawMarker{.pid = -7}},
      {"negative and extreme integers",
       R"({"port":-9223372036854775808,"pid":9223372036854775807,"schema_version":-0})",
       RawMarker{.schemaVersion = 0, .port = INT64_MIN, .pid = INT64_MAX}},
      {"empty and non-ASCII strings", R"({"proxy_server":"","host":"h\u00e9\u2014"})",
       RawMarker{.host = "h\xc3\xa9\xe2\x80\x94", .proxyServer = ""}},
      {"keys are case-sensitive", R"({"Port":"x","PID":1.5})", RawMarker{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRawMarker(c.in), c.expected);
  }
}

TEST(MarkerFilesParse, RefusesEveryBrokenFile) {
  struct Case {
    const char* name;
    std::string in;
  };
  const Case cases[] = {
      {"fraction", R"({"port":8080.0})"},
      {"exponent", R"({"port":8e3})"},
      {"above signed 64 bits", R"({"pid":9223372036854775808})"},
      {"below signed 64 bits", R"({"pid":-9223372036854775809})"},
      {"number as text", R"({"port":"8080"})"},
      {"boolean for an integer", R"({"schema_version":true})"},
      {"number for a string", R"({"host":127})"},
      {"object for a string", R"({"set_at":{}})"},
      {"array for an integer", R"({"port":[8080]})"},
      {"duplicate key", R"({"port":1,"port":1})"},
      {"duplicate key with null", R"({"port":null,"port":8080})"},
      {"duplicate unknown key", R"({"x":1,"x":2})"},
      {"array of five", R"([2,"127.0.0.1",8080,"127.0.0.1:8080","2030-01-01T00:00:00Z"])"},
      {"array of seven", R"([2,"127.0.0.1",8080,"127.0.0.1:8080","2030-01-01T00:00:00Z",1,2])"},
      {"array with a wrong type", R"(["2","127.0.0.1",8080,"127.0.0.1:8080","x",1])"},
      {"trailing text", R"({"port":1} x)"},
      {"second value", R"({"port":1}{})"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"invalid UTF-8 in a string", "{\"host\":\"\xff\"}"},
      {"invalid UTF-8 outside strings", "{\xc3\xa9}"},
      {"a string", R"("127.0.0.1")"},
      {"a number", "2"},
      {"null", "null"},
      {"empty", ""},
      {"cut short", R"({"port":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRawMarker(c.in), std::nullopt);
  }
}

// A marker promoted to the user's observation.

// The fake clock reads 2025-03-01T07:05:09.042Z.
constexpr const char* kSevenDaysAgo = "2025-02-22T07:05:09.042Z";
constexpr const char* kJustOverSevenDaysAgo = "2025-02-22T07:05:09.041Z";

std::string marker(const std::string& fields) {
  return "{" + fields + "}";
}

const std::string kValid =
    R"("schema_version":2,"host":"127.0.0.1","port":8080,"proxy_server":"127.0.0.1:8080","set_at":"2030-01-01T00:00:00Z")";

class MarkerFilesPromoteTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  testing::FakeEnvironment env_{"ProgramData", "/pd"};
  testing::FakeSharedFiles files_;
  MarkerFiles markers_{env_, files_, "Tavrune"};
  ObservationTable table_;
  testsupport::RecordedLines lines_;
  MarkerPromoter promoter_{clock_, markers_, table_, lines_.writer()};
};

TEST_F(MarkerFilesPromoteTest, AValidMarkerBecomesTheUsersObservation) {
  files_.setFile(kMarker, marker(kValid + R"(,"pid":1234)"));
  clock_.advance(7s);
  promoter_.promoteMarker(kSid);
  EXPECT_EQ(lines_.lines(), std::vector<std::string>{"observed alive: sid=" + kSid +
                                                     " pid=1234 proxy=127.0.0.1:8080"});
  EXPECT_EQ(table_.lookup(kSid),
            (Observation{1234, "127.0.0.1:8080", "127.0.0.1", 8080, clock_.monotonicNow()}));
  EXPECT_EQ(table_.lookup("S-1-5-21-other"), std::nullopt);
}

TEST_F(MarkerFilesPromoteTest, EveryPromotionRefreshesTheObservation) {
  files_.setFile(kMarker, marker(kValid + R"(,"pid":1)"));
  promoter_.promoteMarker(kSid);
  clock_.advance(30s);
  files_.setFile(
      kMarker,
      marker(
          R"("schema_version":2,"host":"localhost","port":9,"proxy_server":"x","set_at":"2025-03-01T00:00:00Z","pid":2)"));
  promoter_.promoteMarker(kSid);
  EXPECT_EQ(table_.lookup(kSid), (Observation{2, "x", "localhost", 9, clock_.monotonicNow()}));
  EXPECT_EQ(lines_.lines().size(), 2U);
}

TEST_F(MarkerFilesPromoteTest, WhatIsPromotedAndWhatIsLeftAlone) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> line;  // the one line written, if any
    bool promoted;
  };
  const std::string observed = "observed alive: sid=" + kSid + " pid=";
  const std::string legacy = "marker schema v1 (legacy) for user " + kSid +
                             " \xE2\x80\x94 not promoted to observation; awaiting v2 GUI rewrite";
  const auto with = [&](const std::string& extra) { return marker(kValid + "," + extra); };
  const Case cases[] = {
      {"pid null", with(R"("pid":null)"), observed + "? proxy=127.0.0.1:8080", true},
      {"pid missing", marker(kValid), observed + "? proxy=127.0.0.1:8080", true},
      {"pid negative", with(R"("pid":-5)"), observed + "-5 proxy=127.0.0.1:8080", true},
      {"the array form", R"([2,"127.0.0.1",8080,"127.0.0.1:8080","2030-01-01T00:00:00Z",77])",
       observed + "77 proxy=127.0.0.1:8080", true},
      {"host in capitals",
       marker(
           R"("schema_version":2,"host":"LOCALHOST","port":1,"proxy_server":"p","set_at":"2030-01-01T00:00:00Z")"),
       observed + "? proxy=p", true},
      {"an empty proxy_server",
       marker(
           R"("schema_version":2,"host":"::1","port":65535,"proxy_server":"","set_at":"2030-01-01T00:00:00Z")"),
       observed + "? proxy=", true},
      {"set just 7 days ago",
       marker(
           std::string(
               R"("schema_version":2,"host":"127.0.0.1","port":1,"proxy_server":"p","set_at":")") +
           kSevenDaysAgo + "\""),
       observed + "? proxy=p", true},
      {"set more than 7 days ago",
       marker(
           std::string(
               R"("schema_version":2,"host":"127.0.0.1","port":1,"proxy_server":"p","set_at":")") +
           kJustOverSevenDaysAgo + "\""),
       std::nullopt, false},
      {"set_at without Z",
       marker(
           R"("schema_version":2,"host":"127.0.0.1","port":1,"proxy_server":"p","set_at":"2030-01-01T00:00:00")"),
       std::nullopt, false},
      {"set_at missing",
       marker(R"("schema_version":2,"host":"127.0.0.1","port":1,"proxy_server":"p")"), std::nullopt,
       false},
      {"port 0",
       marker(
           R"("schema_version":2,"host":"127.0.0.1","port":0,"proxy_server":"p","set_at":"2030-01-01T00:00:00Z")"),
       std::nullopt, false},
      {"port 70000",
       marker(
           R"("schema_version":2,"host":"127.0.0.1","port":70000,"proxy_server":"p","set_at":"2030-01-01T00:00:00Z")"),
       std::nullopt, false},
      {"port 65536",
       marker(
           R"("schema_version":2,"host":"127.0.0.1","port":65536,"proxy_server":"p","set_at":"2030-01-01T00:00:00Z")"),
       std::nullopt, false},
      {"port 8080.0",
       marker(
           R"("schema_version":2,"host":"127.0.0.1","port":8080.0,"proxy_server":"p","set_at":"2030-01-01T00:00:00Z")"),
       std::nullopt, false},
      {"port missing",
       marker(
           R"("schema_version":2,"host":"127.0.0.1","proxy_server":"p","set_at":"2030-01-01T00:00:00Z")"),
       std::nullopt, false},
      {"host not loopback",
       marker(
           R"("schema_version":2,"host":"192.168.1.2","port":1,"proxy_server":"p","set_at":"2030-01-01T00:00:00Z")"),
       std::nullopt, false},
      {"host missing",
       marker(R"("schema_version":2,"port":1,"proxy_server":"p","set_at":"2030-01-01T00:00:00Z")"),
       std::nullopt, false},
      {"proxy_server missing",
       marker(R"("schema_version":2,"host":"127.0.0.1","port":1,"set_at":"2030-01-01T00:00:00Z")"),
       std::nullopt, false},
      {"schema 1, whatever else it holds",
       marker(R"("schema_version":1,"host":"192.168.1.2","port":0)"), legacy, false},
      {"schema 1 alone", marker(R"("schema_version":1)"), legacy, false},
      {"schema 3",
       marker(
           R"("schema_version":3,"host":"127.0.0.1","port":1,"proxy_server":"p","set_at":"2030-01-01T00:00:00Z")"),
       std::nullopt, false},
      {"schema 0", marker(R"("schema_version":0)"), std::nullopt, false},
      {"schema missing",
       marker(R"("host":"127.0.0.1","port":1,"proxy_server":"p","set_at":"2030-01-01T00:00:00Z")"),
       std::nullopt, false},
      {"schema as text",
       marker(
           R"("schema_version":"2","host":"127.0.0.1","port":1,"proxy_server":"p","set_at":"2030-01-01T00:00:00Z")"),
       std::nullopt, false},
      {"a key twice", with(R"("port":8080)"), std::nullopt, false},
      {"not JSON", "schema_version=2", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    table_.remove(kSid);
    files_.setFile(kMarker, c.file);
    promoter_.promoteMarker(kSid);
    EXPECT_EQ(lines_.lines(),
              c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    EXPECT_EQ(table_.lookup(kSid).has_value(), c.promoted);
  }
}

TEST_F(MarkerFilesPromoteTest, NoFileNoProgramDataNothingHappens) {
  promoter_.promoteMarker(kSid);
  files_.setFile(kMarker, marker(kValid));
  env_.unset("ProgramData");
  promoter_.promoteMarker(kSid);
  EXPECT_TRUE(lines_.lines().empty());
  EXPECT_EQ(table_.lookup(kSid), std::nullopt);
}

TEST_F(MarkerFilesPromoteTest, AClockBefore1970CountsAsTheEpoch) {
  // Now reads as 1970-01-01: a set_at 7 days before that is still accepted, one earlier is not.
  clock_.setSystemTime({platform::kUnixEpochAsFileTime - 1});
  files_.setFile(
      kMarker,
      marker(
          R"("schema_version":2,"host":"127.0.0.1","port":1,"proxy_server":"p","set_at":"1969-12-25T00:00:00Z")"));
  promoter_.promoteMarker(kSid);
  EXPECT_TRUE(table_.lookup(kSid).has_value());
  table_.remove(kSid);
  files_.setFile(
      kMarker,
      marker(
          R"("schema_version":2,"host":"127.0.0.1","port":1,"proxy_server":"p","set_at":"1969-12-24T23:59:59.999Z")"));
  promoter_.promoteMarker(kSid);
  EXPECT_FALSE(table_.lookup(kSid).has_value());
}

}  // namespace
}  // namespace tavrune::watchdog
