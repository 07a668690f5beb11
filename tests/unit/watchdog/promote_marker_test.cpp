/*
 * Runs the promoter on marker texts held by a fake file store and checks the two things it can
 * leave behind: an observation in the table and a line in the recorded log. Each test sets the
 * marker file, calls promoteMarker for one user and then reads both back. Time comes from a fake
 * clock, which both stamps the observation and decides whether a marker's set_at is too old. A
 * marker that is refused must leave the table without an entry, and of the refused ones only
 * schema 1 writes a line.
 */
#include "watchdog/promote_marker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_shared_files.h"
#include "watchdog_test_support.h"

namespace tavrune::watchdog {
namespace {

using namespace std::chrono_literals;
using testsupport::kMarker;
using testsupport::kSid;

// The fake clock reads 2025-03-01T07:05:09.042Z.
constexpr const char* kSevenDaysAgo = "2025-02-22T07:05:09.042Z";
// One millisecond before kSevenDaysAgo (.041 against .042), so the two together pin the age limit:
// exactly 7 days passes, 7 days and 1 ms does not.
constexpr const char* kJustOverSevenDaysAgo = "2025-02-22T07:05:09.041Z";

// Adds the braces and nothing else. The fields are not checked, so a case can leave one out,
// repeat it or give it the wrong type.
std::string marker(const std::string& fields) {
  return "{" + fields + "}";
}

// Has no pid, so that a case can append one or do without. Its set_at lies years ahead of the fake
// clock, which also shows that a time in the future is not refused.
const std::string kValid =
    R"("schema_version":2,"host":"127.0.0.1","port":8080,"proxy_server":"127.0.0.1:8080","set_at":"2030-01-01T00:00:00Z")";

class PromoteMarkerTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  testing::FakeEnvironment env_{"ProgramData", "/pd"};
  testing::FakeSharedFiles files_;
  MarkerFiles markers_{env_, files_, "Tavrune"};
  ObservationTable table_;
  testsupport::RecordedLines lines_;
  // Built from the four members it is given, so it has to stay declared after them: members are
  // initialised in the order of declaration.
  MarkerPromoter promoter_{clock_, markers_, table_, lines_.writer()};
};

TEST_F(PromoteMarkerTest, AValidMarkerBecomesTheUsersObservation) {
  files_.setFile(kMarker, marker(kValid + R"(,"pid":1234)"));
  // Moves the clock off its start, so that the time expected below is that of the promotion and
  // neither that of the fixture's creation nor the marker's set_at.
  clock_.advance(7s);
  promoter_.promoteMarker(kSid);
  EXPECT_EQ(lines_.lines(), std::vector<std::string>{"observed alive: sid=" + kSid +
                                                     " pid=1234 proxy=127.0.0.1:8080"});
  EXPECT_EQ(table_.lookup(kSid),
            (Observation{1234, "127.0.0.1:8080", "127.0.0.1", 8080, clock_.monotonicNow()}));
  // Observations are kept by SID, so promoting for one user must not show up for another.
  EXPECT_EQ(table_.lookup("S-1-5-21-other"), std::nullopt);
}

TEST_F(PromoteMarkerTest, EveryPromotionRefreshesTheObservation) {
  files_.setFile(kMarker, marker(kValid + R"(,"pid":1)"));
  promoter_.promoteMarker(kSid);
  clock_.advance(30s);
  // Every field differs from the first marker, so a promotion that only refreshed the time or kept
  // the old pid would fail the comparison below.
  files_.setFile(
      kMarker,
      marker(
          R"("schema_version":2,"host":"localhost","port":9,"proxy_server":"x","set_at":"2025-03-01T00:00:00Z","pid":2)"));
  promoter_.promoteMarker(kSid);
  EXPECT_EQ(table_.lookup(kSid), (Observation{2, "x", "localhost", 9, clock_.monotonicNow()}));
  // A line is written for each promotion, also when the user already had an observation.
  EXPECT_EQ(lines_.lines().size(), 2U);
}

TEST_F(PromoteMarkerTest, WhatIsPromotedAndWhatIsLeftAlone) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> line;  // the one line written, if any
    bool promoted;
  };
  const std::string observed = "observed alive: sid=" + kSid + " pid=";
  // The three escaped bytes are a dash in UTF-8. The space after the last one ends the hex escape,
  // which would otherwise take in a following hex digit.
  const std::string legacy = "marker schema v1 (legacy) for user " + kSid +
                             " \xE2\x80\x94 not promoted to observation; awaiting v2 GUI rewrite";
  // Appends to a complete marker. Giving it a field that kValid already has makes a duplicate key,
  // and that refuses the marker even when both values are the same.
  const auto with = [&](const std::string& extra) { return marker(kValid + "," + extra); };
  // The accepted cases show the limits: ports 1 and 65535, the host in any case, an empty but
  // present proxy_server, and an array that holds the fields by position with the pid last. A pid
  // that is null or missing is shown as "?". The schema 1 case with a bad host and port 0 still
  // gets its legacy line, so the version is judged before the other fields.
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
    // Without this, the observation of an earlier accepted case would still be there and a refused
    // marker would look promoted.
    table_.remove(kSid);
    files_.setFile(kMarker, c.file);
    promoter_.promoteMarker(kSid);
    EXPECT_EQ(lines_.lines(),
              c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    EXPECT_EQ(table_.lookup(kSid).has_value(), c.promoted);
  }
}

TEST_F(PromoteMarkerTest, NoFileNoProgramDataNothingHappens) {
  promoter_.promoteMarker(kSid);
  // The file is now in place, so the second call can only come to nothing because the folder it
  // lies in is unknown.
  files_.setFile(kMarker, marker(kValid));
  env_.unset("ProgramData");
  promoter_.promoteMarker(kSid);
  EXPECT_TRUE(lines_.lines().empty());
  EXPECT_EQ(table_.lookup(kSid), std::nullopt);
}

// A time just below the epoch has no non-negative Unix value. It has to be held at 0, since
// wrapping round to a huge number would make recent markers look far too old.
TEST_F(PromoteMarkerTest, AClockBefore1970CountsAsTheEpoch) {
  // Now reads as 1970-01-01: a set_at 7 days before that is still accepted, one earlier is not.
  clock_.setSystemTime({platform::kUnixEpochAsFileTime - 1});
  files_.setFile(
      kMarker,
      marker(
          R"("schema_version":2,"host":"127.0.0.1","port":1,"proxy_server":"p","set_at":"1969-12-25T00:00:00Z")"));
  promoter_.promoteMarker(kSid);
  EXPECT_TRUE(table_.lookup(kSid).has_value());
  // Drops the observation of the accepted marker, otherwise the check at the end would find that
  // one.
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
