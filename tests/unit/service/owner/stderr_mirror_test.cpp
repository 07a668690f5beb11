/*
 * Feeds scripted byte chunks to the mirror and compares the log lines that come out. MirrorTest
 * calls mirrorStandardError directly with a ScriptedReader and a RecordingLog, so each case fixes
 * one rule of how bytes become lines. StartMirrorTest goes through a spawned CoreChild and
 * startStderrMirror, which moves the reader to a thread of its own; there the threads must be
 * joined before the log is read.
 */
#include "service/owner/stderr_mirror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fakes/scripted_reads.h"
#include "owner_test_support.h"
#include "service/owner/core_spawn.h"

namespace tavrune::owner {
namespace {

using testsupport::RecordingLog;

// Hands out the scripted chunks in turn (each at most as large as the buffer asked for), then
// end of stream; records the buffer sizes it was asked to fill.
class ScriptedReader final : public platform::ReadFile {
 public:
  explicit ScriptedReader(std::vector<Result<std::string>> reads) : reads_(std::move(reads)) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    // Noted before the read, so a call that meets an error or the end of stream counts too.
    sizes.push_back(buffer.size());
    return reads_.read(buffer);
  }

  std::vector<std::size_t> sizes;
  // False while scripted chunks are left, which shows that the mirror stopped before the end.
  [[nodiscard]] bool exhausted() const { return reads_.exhausted(); }

 private:
  testing::ScriptedReads reads_;
};

Result<std::string> chunk(std::string text) {
  return text;
}

struct MirrorCase {
  const char* name;
  // An error entry is a failed read in the middle of the stream.
  std::vector<Result<std::string>> reads;
  std::vector<std::string> lines;
};

class MirrorTest : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(MirrorTest, LogsEachLineWithoutItsTerminator) {
  ScriptedReader reader(GetParam().reads);
  RecordingLog log;
  mirrorStandardError(reader, log.writer());
  EXPECT_EQ(log.lines(), GetParam().lines);
}

// Longer than the 8192-byte buffer, so one line has to be put together from two reads.
const std::string kLong(10000, 'x');

// Line ends and UTF-8 are judged on the joined line, not on a single read: "bc\r" then "\nd" still
// loses its carriage return, and \xC3 then \xA9 is one valid character. A bad line or a failed
// read ends the mirror, so later good lines are not logged either.
INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorTest,
    ::testing::Values(
        MirrorCase{"CrLfAndFinalLineWithoutBreak", {chunk("abc\r\ndef")}, {"abc", "def"}},
        MirrorCase{"ReadsSplitAtOddPlaces",
                   {chunk("a"), chunk("bc\r"), chunk("\nd"), chunk("ef\n")},
                   {"abc", "def"}},
        MirrorCase{"EmptyLinesAreLines", {chunk("x\n\n\r\ny\n")}, {"x", "", "", "y"}},
        MirrorCase{"CarriageReturnInsideALineStays", {chunk("a\rb\n")}, {"a\rb"}},
        MirrorCase{"FinalCarriageReturnWithoutLineFeedStays", {chunk("abc\r")}, {"abc\r"}},
        MirrorCase{"MultiByteCharacterSplitAcrossReads",
                   {chunk("\xC3"), chunk("\xA9t\xC3\xA9\n")},
                   {"\xC3\xA9t\xC3\xA9"}},
        MirrorCase{"NonUtf8LineStopsTheMirror",
                   {chunk("ok\nb\xFF"
                          "ad\nnext\n")},
                   {"ok"}},
        MirrorCase{"NonUtf8FinalLineIsNotLogged", {chunk("ok\n\xC3")}, {"ok"}},
        MirrorCase{
            "ReadErrorStopsAndDropsThePartialLine",
            {chunk("one\ntw"), Result<std::string>(testing::otherProcessError()), chunk("o\n")},
            {"one"}},
        MirrorCase{"EmptyStream", {}, {}},
        MirrorCase{"LineLongerThanTheBuffer", {chunk(kLong + "\nend")}, {kLong, "end"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(MirrorReads, UseAnEightKilobyteBufferAndStopAtTheFirstBadLine) {
  ScriptedReader reader({chunk(kLong + "\n"), chunk("\xFF\n"), chunk("never read\n")});
  RecordingLog log;
  mirrorStandardError(reader, log.writer());
  // The first chunk has 10001 bytes and takes two reads, 8192 and 1809; the third read brings the
  // bad line, and no fourth follows.
  EXPECT_EQ(reader.sizes, (std::vector<std::size_t>{8192, 8192, 8192}));
  EXPECT_FALSE(reader.exhausted());
}

class StartMirrorTest : public ::testing::Test {
 protected:
  // Mirror threads use the fakes: they end before the fakes do.
  ~StartMirrorTest() override { threads_.joinAll(); }
  CoreChild spawnWithStandardError(std::vector<Result<std::string>> reads) {
    // The executable and the queued spawn result must be in place before spawnCore runs, since it
    // takes both from the fake.
    world_.processes.addExecutable("/core", testsupport::kAdmittedContents);
    world_.processes.queueSpawn({.pid = 77, .standardErrorReads = std::move(reads)});
    auto held = world_.processes.holdExecutable("/core");
    auto child = spawnCore(world_.processes, *held.value(), "/core", "run");
    return std::move(child).value();
  }

  // Declared before world_, which is built with a reference to it and is destroyed first.
  testing::FakeThreads threads_;
  testsupport::OwnerWorld world_{threads_};
};

TEST_F(StartMirrorTest, MirrorsOnANamedThreadAndTakesTheReader) {
  CoreChild child = spawnWithStandardError({chunk("abc\r\nde"), chunk("f")});
  ASSERT_TRUE(child.hasStandardError());
  startStderrMirror(world_.threads, world_.services.log, child);
  EXPECT_FALSE(child.hasStandardError());
  startStderrMirror(world_.threads, world_.services.log, child);  // nothing left to mirror
  threads_.joinAll();
  // One name for two calls: the second found no reader in the child and launched nothing.
  EXPECT_EQ(threads_.names(), std::vector<std::string>{"core-stderr-mirror"});
  EXPECT_EQ(world_.log.lines(), (std::vector<std::string>{"abc", "def"}));
}

TEST_F(StartMirrorTest, ThreadThatCannotStartIsLoggedOnce) {
  CoreChild child = spawnWithStandardError({chunk("lost\n")});
  threads_.failLaunches(testing::FakeThreads::resourceExhausted());
  startStderrMirror(world_.threads, world_.services.log, child);
  // The child gives up its reader even when no thread takes it over, so "lost" is not logged.
  EXPECT_FALSE(child.hasStandardError());
  EXPECT_EQ(world_.log.lines(),
            std::vector<std::string>{"[ipc-out] [w4b] core stderr mirror thread could not be "
                                     "created; core diagnostics will be missing for this launch"});
}

}  // namespace
}  // namespace tavrune::owner
