/*
 * Exercises HelperLog and formatTimestamp over a fake clock, environment and file system. A
 * message passed to append() is escaped, stamped with the clock's time and written to helper.log
 * through a handle that stays open between calls; an oversized file is first shifted to
 * helper.log.1 and the old .1 to helper.log.2. Tests check the resulting contents byte for byte
 * and use the fake's call counters to tell a reused handle from a new one. Table tests over
 * HelperLog that set up files or failures build a new file system per case, because contents,
 * counters and injected failures live in it. Failures have to be injected before the append() they
 * should hit.
 */
#include "logging/helper_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_file_system.h"
#include "log_text.h"

namespace tavrune::logging {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeEnvironment;
using testing::FakeFileSystem;
using testing::fileLine;
using testing::kFakeStamp;
using Op = FakeFileSystem::Op;

// Has to agree with the ProgramData value and directory name given to HelperLog in these tests:
// "/pd" and "Tavrune".
const std::string kDir = "/pd/Tavrune";
using testing::kLogPath;
// The newer of two old generations. Rotation moves helper.log here and what was here to .2, whose
// former contents are dropped.
const std::string kLog1 = "/pd/Tavrune/helper.log.1";
const std::string kLog2 = "/pd/Tavrune/helper.log.2";

// The largest size that is still appended to; 1'048'576 bytes is the smallest that rotates. The
// size counts before the new line is added, so a file may end up larger than this.
constexpr std::size_t kThreshold = 1'048'575;

// Compares a possibly large file with what it should hold, without printing megabytes.
::testing::AssertionResult holds(const FakeFileSystem& fs, const std::string& path,
                                 const std::optional<std::string>& expected) {
  // An absent file gives nullopt, which differs from an empty string, so passing nullopt as
  // expected asserts that the path does not exist.
  const std::optional<std::string> actual = fs.contents(path);
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto describe = [](const std::optional<std::string>& text) {
    if (!text) return std::string("<absent>");
    if (text->size() <= 120) return "\"" + *text + "\"";
    // The end is what tells two large files apart here: an appended line shows up after the
    // filler.
    return std::to_string(text->size()) + " bytes ending in \"" + text->substr(text->size() - 60) +
           "\"";
  };
  return ::testing::AssertionFailure()
         << path << " holds " << describe(actual) << ", expected " << describe(expected);
}

// The parentheses matter: with braces the compiler would try a list of characters instead of a
// count and a fill character. The text has no line feed, so a line appended after it directly
// follows the last 'a'.
std::string filler(std::size_t size) {
  return std::string(size, 'a');
}

class HelperLogTest : public ::testing::Test {
 protected:
  // Declared before log because members are built in order and destroyed in reverse: log works on
  // these same objects, as the tests change them after it is built, so they have to outlive it.
  FakeFileSystem fs;
  FakeEnvironment env{"ProgramData", "/pd"};
  FakeClock clock;
  HelperLog log{clock, fs, env, "Tavrune"};
};

// One row: a time in 100 ns ticks, so 10'000 make a millisecond, and the text expected for it.
// nullopt means the time has no stamp at all.
struct StampCase {
  std::uint64_t ticks;
  std::optional<std::string> expected;
};

TEST(FormatTimestamp, WritesUtcWithTruncatedMillisecondsAndNothingBefore1970) {
  constexpr std::uint64_t kEpoch = platform::kUnixEpochAsFileTime;
  const StampCase cases[] = {
      {kEpoch, "1970-01-01T00:00:00.000Z"},
      {kEpoch + 9'999, "1970-01-01T00:00:00.000Z"},  // 0.9999 ms is truncated, not rounded
      {kEpoch + 10'000, "1970-01-01T00:00:00.001Z"},
      {133852863090420000ULL, "2025-03-01T07:05:09.042Z"},
      {133852863090429999ULL, "2025-03-01T07:05:09.042Z"},
      {133537247999990000ULL, "2024-02-29T23:59:59.999Z"},  // leap day
      {125911583999990000ULL, "1999-12-31T23:59:59.999Z"},
      {125963424000000000ULL, "2000-03-01T00:00:00.000Z"},  // 2000 is a leap year
      {157520159999990000ULL, "2100-02-28T23:59:59.999Z"},  // 2100 is not
      {157520160000000000ULL, "2100-03-01T00:00:00.000Z"},
      {2650467743999990000ULL, "9999-12-31T23:59:59.999Z"},
      {kEpoch - 1, std::nullopt},
      {0, std::nullopt},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(formatTimestamp(platform::SystemTime{c.ticks}), c.expected);
  }
}

TEST_F(HelperLogTest, FirstLineCreatesDirectoryAndFile) {
  // Building HelperLog in the fixture has not touched the file system yet; the directory appears
  // with the first append().
  ASSERT_FALSE(fs.isDirectory(kDir));

  log.append("[helper] started");

  EXPECT_TRUE(fs.isDirectory(kDir));
  EXPECT_EQ(fs.files(), std::vector<std::string>{kLogPath});
  EXPECT_EQ(fs.contents(kLogPath), fileLine(kFakeStamp, "[helper] started"));
}

TEST_F(HelperLogTest, WritesEachMessageEscapedWithTheTimeOfItsCallThroughOneOpenFile) {
  log.append("first");
  // Moves the clock from 07:05:09.042 to 07:05:10.542. The last three lines carry the new time,
  // which shows that the stamp is taken per call and not when the file is opened.
  clock.advance(1500ms);
  log.append("two\nlines, not split");
  // The literal is split before the "e" because a hex escape takes every hex digit that follows:
  // "\x9Fe" would be read as one escape.
  log.append(
      "tab\tinside and UTF-8: Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x9C\x93");
  log.append("");

  EXPECT_EQ(fs.contents(kLogPath),
            fileLine(kFakeStamp, "first") +
                fileLine("2025-03-01T07:05:10.542Z", "two\\nlines, not split") +
                fileLine("2025-03-01T07:05:10.542Z",
                         "tab\\tinside and UTF-8: Gr\xC3\xBC\xC3\x9F"
                         "e \xE2\x9C\x93") +
                fileLine("2025-03-01T07:05:10.542Z", ""));
  // Four lines, one open: the handle is kept from call to call.
  EXPECT_EQ(fs.calls(Op::OpenAppend), 1U);
}

// Whatever a writer hands over, the time stamp and the TAB after it stay the only structure of a
// file line: a message cannot end its line, forge a line with a time stamp of its own, or put
// control bytes into the file. A message that is already escaped (a cut line, a JSON decision
// line) is written unchanged.
TEST_F(HelperLogTest, NoMessageEndsItsLineOrForgesAnother) {
  // Kept as an array because the text holds a NUL. sizeof counts past it, and the 1 taken off
  // below is the literal's own terminator; a view built from a plain pointer would end at the NUL
  // and leave the last control bytes untested.
  static constexpr char kForging[] =
      "[helper] owner id\n2020-01-01T00:00:00.000Z\t[helper] FORGED LF (pid 1)"
      "\r\n2020-01-01T00:00:00.000Z\t[helper] FORGED CRLF\r\0\x1b[2J\x7f";
  log.append(std::string_view(kForging, sizeof kForging - 1));
  // In a raw string \n and \t are a backslash and a letter, not control bytes, so there is nothing
  // to escape and the backslashes are not doubled.
  log.append(R"([ipc-out] [w4b-owner] {"sessionPrefix":"a\nb\\"} already\tescaped)");

  EXPECT_EQ(fs.contents(kLogPath),
            fileLine(kFakeStamp,
                     "[helper] owner id\\n2020-01-01T00:00:00.000Z\\t[helper] FORGED LF (pid 1)"
                     "\\r\\n2020-01-01T00:00:00.000Z\\t[helper] FORGED CRLF\\r\\x00\\x1b[2J"
                     "\\x7f") +
                fileLine(kFakeStamp,
                         R"([ipc-out] [w4b-owner] {"sessionPrefix":"a\nb\\"} already\tescaped)"));
}

TEST_F(HelperLogTest, ClockBefore1970WritesNothing) {
  for (const std::uint64_t ticks : {platform::kUnixEpochAsFileTime - 1, std::uint64_t{0}}) {
    SCOPED_TRACE(ticks);
    clock.setSystemTime(platform::SystemTime{ticks});
    log.append("[watchdog] lost");
    EXPECT_TRUE(fs.files().empty());
    // The line is given up before the file is opened, so not even an empty helper.log is left
    // behind.
    EXPECT_EQ(fs.calls(Op::OpenAppend), 0U);
  }
}

TEST(HelperLogWithoutProgramData, WritesNothingAnywhere) {
  struct Case {
    const char* name;
    std::optional<std::string> programData;
  };
  // An empty value counts as unset; it is not joined with the directory name into some other path.
  const Case cases[] = {{"unset", std::nullopt}, {"empty", std::string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fs;
    FakeEnvironment env;
    if (c.programData) env.set("ProgramData", *c.programData);
    const FakeClock clock;
    HelperLog log(clock, fs, env, "Tavrune");

    log.append("[helper] one");
    log.append("[helper] two");

    EXPECT_EQ(log.logDirectory(), std::nullopt);
    EXPECT_TRUE(fs.files().empty());
    EXPECT_EQ(fs.calls(Op::CreateDirectories), 0U);
    EXPECT_EQ(fs.calls(Op::CreateOwnDirectory), 0U);
    EXPECT_EQ(fs.calls(Op::OpenAppend), 0U);
  }
}

TEST_F(HelperLogTest, LogDirectoryIsProgramDataJoinedWithTheDataDirectoryName) {
  EXPECT_EQ(log.logDirectory(), kDir);
  // No line has been appended here, so asking for the directory is enough to create it.
  EXPECT_TRUE(fs.isDirectory(kDir));
  FakeEnvironment otherEnv("ProgramData", "/data/");
  HelperLog other(clock, fs, otherEnv, "Other");
  // The slash that ends "/data/" is not doubled when the name is joined on.
  EXPECT_EQ(other.logDirectory(), "/data/Other");
}

TEST(HelperLogRotation, RotatesOnlyWhenTheFileIsLargerThanTheThreshold) {
  struct Case {
    std::size_t size;
    bool rotates;
  };
  // Both sides of the limit. At exactly kThreshold the line is still added to the old file,
  // although that takes it over the limit.
  const Case cases[] = {{kThreshold - 1, false},
                        {kThreshold, false},
                        {kThreshold + 1, true},
                        {kThreshold + 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FakeFileSystem fs;
    const FakeEnvironment env("ProgramData", "/pd");
    const FakeClock clock;
    HelperLog log(clock, fs, env, "Tavrune");
    fs.setContents(kLogPath, filler(c.size));
    fs.setContents(kLog1, "previous\n");
    fs.setContents(kLog2, "oldest\n");

    log.append("next");

    const std::string line = fileLine(kFakeStamp, "next");
    if (c.rotates) {
      EXPECT_TRUE(holds(fs, kLog2, "previous\n"));
      EXPECT_TRUE(holds(fs, kLog1, filler(c.size)));
      EXPECT_TRUE(holds(fs, kLogPath, line));
    } else {
      EXPECT_TRUE(holds(fs, kLog2, "oldest\n"));
      EXPECT_TRUE(holds(fs, kLog1, "previous\n"));
      EXPECT_TRUE(holds(fs, kLogPath, filler(c.size) + line));
    }
    EXPECT_EQ(fs.files().size(), 3U);
  }
}

// With no .1 to move, the rotation still goes on to rename helper.log and leaves no empty .2.
TEST_F(HelperLogTest, RotationOfALoneHelperLogCreatesNoSecondGeneration) {
  fs.setContents(kLogPath, filler(kThreshold + 1));

  log.append("next");

  EXPECT_EQ(fs.files(), (std::vector<std::string>{kLogPath, kLog1}));
  EXPECT_TRUE(holds(fs, kLog1, filler(kThreshold + 1)));
  EXPECT_TRUE(holds(fs, kLogPath, fileLine(kFakeStamp, "next")));
}

TEST_F(HelperLogTest, OpenFileIsMeasuredThroughItsHandleAndReplacedAfterRotation) {
  log.append("first");
  // Another writer fills the file up to exactly one byte over the threshold.
  const std::size_t written = fs.contents(kLogPath)->size();
  // Tops the file up to 1'048'576 bytes behind the log's back. A size tallied from the log's own
  // writes would miss this and not rotate.
  fs.appendContents(kLogPath, filler(kThreshold + 1 - written));

  log.append("second");
  log.append("third");

  EXPECT_TRUE(holds(fs, kLog1, fileLine(kFakeStamp, "first") + filler(kThreshold + 1 - written)));
  EXPECT_TRUE(holds(fs, kLogPath, fileLine(kFakeStamp, "second") + fileLine(kFakeStamp, "third")));
  // One open for "first" and one after the rotation for "second"; "third" reuses the new handle.
  EXPECT_EQ(fs.calls(Op::OpenAppend), 2U);
}

// helper.log deleted under the open handle (by someone, or with its directory): the next line
// opens it afresh; while that fails, lines are lost and the one after tries again.
TEST_F(HelperLogTest, AFileDeletedUnderTheHandleIsOpenedAfreshForTheNextLine) {
  struct Case {
    const char* name;
    int failedReopens;
  };
  for (const Case& c : {Case{"reopens at once", 0}, Case{"reopen fails once", 1}}) {
    SCOPED_TRACE(c.name);
    FakeFileSystem files;
    HelperLog helperLog(clock, files, env, "Tavrune");
    helperLog.append("first");
    ASSERT_TRUE(files.remove(kLogPath).ok());
    if (c.failedReopens > 0) {
      files.injectFailure(Op::OpenAppend, FakeFileSystem::notFound(), kLogPath, c.failedReopens);
    }

    for (int i = 0; i < c.failedReopens; ++i)
      helperLog.append("lost");
    helperLog.append("kept");
    helperLog.append("then");

    EXPECT_TRUE(
        holds(files, kLogPath, fileLine(kFakeStamp, "kept") + fileLine(kFakeStamp, "then")));
    // One open for "first", one per failed attempt and one for "kept", so 2 or 3. "then" adds
    // none, since the fresh handle is kept.
    EXPECT_EQ(files.calls(Op::OpenAppend), static_cast<std::size_t>(2 + c.failedReopens));
  }
}

// A file renamed away still has a name: the open handle goes on writing to it.
TEST_F(HelperLogTest, AFileRenamedAwayKeepsBeingWrittenThroughItsHandle) {
  log.append("first");
  ASSERT_TRUE(fs.renameReplacing(kLogPath, "/pd/Tavrune/aside.log").ok());
  log.append("second");
  EXPECT_TRUE(holds(fs, "/pd/Tavrune/aside.log",
                    fileLine(kFakeStamp, "first") + fileLine(kFakeStamp, "second")));
  EXPECT_EQ(fs.contents(kLogPath), std::nullopt);
  EXPECT_EQ(fs.calls(Op::OpenAppend), 1U);
}

TEST(HelperLogRotation, AFailedStepLeavesTheOthersGoing) {
  const std::string big = filler(kThreshold + 1);
  const std::string line = fileLine(kFakeStamp, "next");
  struct Failing {
    Op op;
    std::string path;  // empty: every call of op fails
  };
  struct Case {
    const char* name;
    std::vector<Failing> failing;
    std::optional<std::string> log2, log1, log;
  };
  // The steps run in this order: delete .2, rename .1 to .2, rename helper.log to .1. A rename
  // replaces its target, so a failed delete changes nothing in the result. If .1 cannot be
  // renamed, .2 is already gone and helper.log then overwrites .1. If helper.log cannot be
  // renamed, the line goes into the oversized file.
  const Case cases[] = {
      {"delete of .2 fails", {{Op::Remove, kLog2}}, "previous\n", big, line},
      {"rename of .1 fails", {{Op::Rename, kLog1}}, std::nullopt, big, line},
      {"rename of helper.log fails",
       {{Op::Rename, kLogPath}},
       "previous\n",
       std::nullopt,
       big + line},
      {"every rename fails", {{Op::Rename, ""}}, std::nullopt, "previous\n", big + line},
      {"every step fails",
       {{Op::Remove, ""}, {Op::Rename, ""}},
       "oldest\n",
       "previous\n",
       big + line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fs;
    const FakeEnvironment env("ProgramData", "/pd");
    const FakeClock clock;
    HelperLog log(clock, fs, env, "Tavrune");
    fs.setContents(kLogPath, big);
    fs.setContents(kLog1, "previous\n");
    fs.setContents(kLog2, "oldest\n");
    for (const Failing& f : c.failing) {
      fs.injectFailure(f.op, Error{5, "Input/output error (os error 5)", {}}, f.path);
    }

    log.append("next");

    EXPECT_TRUE(holds(fs, kLog2, c.log2));
    EXPECT_TRUE(holds(fs, kLog1, c.log1));
    EXPECT_TRUE(holds(fs, kLogPath, c.log));
  }
}

TEST_F(HelperLogTest, FailedReopenAfterRotationLosesTheLineAndTheNextLineOpensAgain) {
  log.append("first");
  const std::size_t written = fs.contents(kLogPath)->size();
  fs.appendContents(kLogPath, filler(kThreshold + 1 - written));
  fs.injectFailure(Op::OpenAppend, FakeFileSystem::notFound(), kLogPath, 1);

  log.append("lost");
  // The rotation itself succeeded, so the old text is in .1 and no helper.log exists until an open
  // succeeds.
  EXPECT_EQ(fs.contents(kLogPath), std::nullopt);

  log.append("kept");
  EXPECT_TRUE(holds(fs, kLogPath, fileLine(kFakeStamp, "kept")));
  EXPECT_TRUE(holds(fs, kLog1, fileLine(kFakeStamp, "first") + filler(kThreshold + 1 - written)));
}

TEST(HelperLogFailures, AFailedLineIsLostAndTheNextOneIsWritten) {
  struct Case {
    Op op;
    // openDirectory and openAppend calls for both lines: retried per line while none is open;
    // each opening of the data folder opens the folder of sessions in it too.
    std::size_t directoryOpens;
    std::size_t opens;
  };
  // A failed directory open costs one call and the retry two, hence 3. Once the directory is open
  // it stays open when opening or writing the file fails, hence 2. After a failed write the file
  // handle is kept as well, so one open serves both lines.
  const Case cases[] = {{Op::CreateOwnDirectory, 3, 1},
                        {Op::OpenDirectory, 3, 1},
                        {Op::OpenAppend, 2, 2},
                        {Op::Write, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    FakeFileSystem fs;
    const FakeEnvironment env("ProgramData", "/pd");
    const FakeClock clock;
    HelperLog log(clock, fs, env, "Tavrune");
    fs.injectFailure(c.op, Error{13, "Permission denied (os error 13)", {}}, "", 1);

    log.append("lost");
    log.append("kept");

    EXPECT_EQ(fs.contents(kLogPath), fileLine(kFakeStamp, "kept"));
    EXPECT_EQ(fs.calls(Op::OpenDirectory), c.directoryOpens);
    EXPECT_EQ(fs.calls(Op::OpenAppend), c.opens);
  }
}

TEST_F(HelperLogTest, FailedSizeQueryWritesWithoutRotation) {
  fs.setContents(kLogPath, filler(kThreshold + 1));
  // Fails one size query. The log then writes without rotating rather than lose the line, and the
  // next append() measures again and rotates.
  fs.injectFailure(Op::Size, Error{5, "Input/output error (os error 5)", {}}, kLogPath, 1);

  log.append("unchecked");
  EXPECT_EQ(fs.files(), std::vector<std::string>{kLogPath});
  EXPECT_TRUE(holds(fs, kLogPath, filler(kThreshold + 1) + fileLine(kFakeStamp, "unchecked")));

  log.append("checked");
  EXPECT_TRUE(holds(fs, kLog1, filler(kThreshold + 1) + fileLine(kFakeStamp, "unchecked")));
  EXPECT_TRUE(holds(fs, kLogPath, fileLine(kFakeStamp, "checked")));
}

TEST(HelperLogFailures, AThrowingFileSystemLosesOnlyThatLine) {
  for (const Op op :
       {Op::CreateOwnDirectory, Op::OpenDirectory, Op::OpenAppend, Op::Size, Op::Write}) {
    SCOPED_TRACE(static_cast<int>(op));
    FakeFileSystem fs;
    const FakeEnvironment env("ProgramData", "/pd");
    const FakeClock clock;
    HelperLog log(clock, fs, env, "Tavrune");
    // Throws once, on the first call of op. Unlike a size query that returns an error, one that
    // throws does cost the line.
    fs.injectThrow(op, "", 1);

    EXPECT_NO_THROW(log.append("lost"));
    // The lock was released on the way out: the next line goes through.
    log.append("kept");

    EXPECT_EQ(fs.contents(kLogPath), fileLine(kFakeStamp, "kept"));
  }
}

}  // namespace
}  // namespace tavrune::logging
