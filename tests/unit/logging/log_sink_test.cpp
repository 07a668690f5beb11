#include "logging/log_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_stack.h"
#include "log_text.h"

namespace tavrune::logging {
namespace {

using testing::kLogPath;
using testing::LogStack;
using testing::messagesIn;

std::vector<std::string> numbered(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i)
    out.push_back("[helper] line " + std::to_string(i) + "\n");
  return out;
}

TEST(LogSinkRing, KeepsTheLast100LinesOldestFirst) {
  struct Case {
    int lines;
    int firstKept;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {99, 1}, {100, 1}, {101, 2}, {150, 51}, {250, 151}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    LogStack stack;
    for (int i = 1; i <= c.lines; ++i)
      stack.sink.write("[helper] line " + std::to_string(i));
    EXPECT_EQ(stack.sink.snapshot(), numbered(c.firstKept, c.lines));
  }
}

TEST(LogSinkRouting, OnlyLinesBeginningWithIpcOutReachTheFile) {
  struct Case {
    std::string line;
    bool mirrored;
  };
  const Case cases[] = {
      {"[ipc-out] [w4b] x", true},
      {"[ipc-out] [w4b-owner] {\"status\":\"started\"}", true},
      {"[ipc-out]", true},
      {"[ipc-out]x", true},
      {"[helper] x", false},
      {"[ipc-out-mirror] x", false},
      {"[ipc-out", false},
      {"[IPC-OUT] x", false},
      {" [ipc-out] x", false},
      {"core says [ipc-out] x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogStack stack;

    stack.sink.write(c.line);
    // A line that is not mirrored does not even start the mirror.
    EXPECT_EQ(stack.threads.attempts(), c.mirrored ? 1U : 0U);
    // Once the sentinel is in the file, any mirrored line before it is too.
    stack.sink.write("[ipc-out] sentinel");
    ASSERT_TRUE(stack.fs.waitForWrites(c.mirrored ? 2 : 1));

    EXPECT_EQ(stack.sink.snapshot(),
              (std::vector<std::string>{c.line + "\n", "[ipc-out] sentinel\n"}));
    const std::vector<std::string> expected =
        c.mirrored ? std::vector<std::string>{c.line, "[ipc-out] sentinel"}
                   : std::vector<std::string>{"[ipc-out] sentinel"};
    EXPECT_EQ(messagesIn(stack.fs, kLogPath), expected);
  }
}

// A session id or a core's output is a caller's bytes: in /logs and in helper.log each line stays
// one line, its control bytes escaped once (the mirror's file line is not escaped twice).
TEST(LogSinkForm, ControlBytesAreEscapedForTheRingAndTheFile) {
  const std::string forged = "\n2020-01-01T00:00:00.000Z\t[helper] FORGED\r\x1b[2J\x7f";
  const std::string shown = "\\n2020-01-01T00:00:00.000Z\\t[helper] FORGED\\r\\x1b[2J\\x7f";
  LogStack stack;
  stack.sink.write("[ipc-out] [w4b] session " + forged + std::string(1, '\0'));
  stack.sink.write("[helper] core says " + forged);
  stack.sink.write("[ipc-out] sentinel");
  ASSERT_TRUE(stack.fs.waitForWrites(2));

  EXPECT_EQ(
      stack.sink.snapshot(),
      (std::vector<std::string>{"[ipc-out] [w4b] session " + shown + "\\x00\n",
                                "[helper] core says " + shown + "\n", "[ipc-out] sentinel\n"}));
  EXPECT_EQ(messagesIn(stack.fs, kLogPath),
            (std::vector<std::string>{"[ipc-out] [w4b] session " + shown + "\\x00",
                                      "[ipc-out] sentinel"}));
}

// A line as long as a client may make it (a session id in a refusal line) is cut before it is
// stored or mirrored, so a full ring of such lines holds 100 cut lines, not 100 such lines.
TEST(LogSinkBound, LongLinesAreCutForTheRingAndTheFile) {
  const std::string refusal = "[ipc-out] [w4b] v1 /stop refused: slot owned by session ";
  const std::string id(1 << 20, 'i');
  const std::string cut = refusal + std::string(4096 - refusal.size(), 'i') + " ... [" +
                          std::to_string(refusal.size() + id.size() - 4096) + " bytes cut]";
  LogStack stack;
  stack.sink.write(refusal + id);
  stack.sink.write("[ipc-out] sentinel");
  ASSERT_TRUE(stack.fs.waitForWrites(2));
  EXPECT_EQ(messagesIn(stack.fs, kLogPath), (std::vector<std::string>{cut, "[ipc-out] sentinel"}));

  for (int i = 0; i < 150; ++i)
    stack.sink.write("[helper] " + id);
  const std::vector<std::string> ring = stack.sink.snapshot();
  ASSERT_EQ(ring.size(), 100U);
  const std::string cutHelper = "[helper] " + std::string(4096 - 9, 'i') + " ... [" +
                                std::to_string(id.size() + 9 - 4096) + " bytes cut]\n";
  for (const std::string& entry : ring)
    EXPECT_EQ(entry, cutHelper);
  EXPECT_EQ(stack.sink.joined("\n").size(), 100 * cutHelper.size() + 99);
}

}  // namespace
}  // namespace tavrune::logging
