/*
 * Pins down the wire format shared by both ends of the probe, a four-byte little-endian length
 * followed by the body, and the errors for short or oversized frames. Reading takes two calls,
 * readFrameLength and then readFrameBody with the length it returned, so that a caller can judge
 * the length before the body is read. Scripted streams supply the bytes in chosen pieces.
 */
#include "pipe_probe/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "fakes/fake_clock.h"
#include "scripted_pipe.h"

namespace tavrune::pipe_probe {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedStream;
using testing::StreamLog;

// A deadline far enough away on a clock that does not move by itself.
struct FarDeadline {
  testing::FakeClock clock;
  // Computed from clock, so it must stay declared after it.
  platform::MonotonicTime at = clock.monotonicNow() + 1h;
};

// Turns encoded bytes into a string so that they compare with the escaped literals below.
std::string bytesOf(const std::array<std::byte, 4>& bytes) {
  std::string out;
  for (const std::byte b : bytes)
    out.push_back(static_cast<char>(b));
  return out;
}

struct LengthCase {
  std::uint32_t length;
  std::string bytes;  // little-endian
};

// Runs both directions per case, so encoding and decoding cannot agree on a wrong byte order
// unnoticed.
class FrameLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(FrameLengthTest, IsFourLittleEndianBytes) {
  const auto encoded = encodeFrameLength(GetParam().length);
  EXPECT_EQ(bytesOf(encoded), GetParam().bytes);
  EXPECT_EQ(decodeFrameLength(encoded), GetParam().length);
}

// 0x01020304 has four different bytes, so a swapped order shows. Strings with zero bytes are given
// an explicit size, because a plain literal would stop at the first zero.
INSTANTIATE_TEST_SUITE_P(Lengths, FrameLengthTest,
                         ::testing::Values(LengthCase{0, std::string(4, '\0')},
                                           LengthCase{21, std::string("\x15\0\0\0", 4)},
                                           LengthCase{0x01020304, "\x04\x03\x02\x01"},
                                           LengthCase{0xFFFFFFFF, "\xff\xff\xff\xff"}));

TEST(Frame, ThePayloadsFrameIsItsLengthThenItsBytes) {
  EXPECT_EQ(kProbePayload.size(), 21U);
  EXPECT_EQ(frameBytes(kProbePayload), std::string("\x15\0\0\0", 4) + "PELORIN-PIPE-PROBE-v1");

  auto log = std::make_shared<StreamLog>();
  ScriptedStream stream({}, log);
  const FarDeadline deadline;
  ASSERT_TRUE(writeFrame(stream, kProbePayload, deadline.clock, deadline.at).ok());
  EXPECT_EQ(log->written, frameBytes(kProbePayload));
}

TEST(Frame, ReadsTheLengthThenTheBodyAcrossPieces) {
  auto log = std::make_shared<StreamLog>();
  // The 9 bytes come as 2 + 4 + 3: the length ends in the middle of the second piece, and the "ab"
  // left over there must be kept for the body.
  ScriptedStream stream({std::string("\x05\0", 2), std::string("\0\0ab", 4), std::string("cde")},
                        log);
  const FarDeadline deadline;
  auto length = readFrameLength(stream, deadline.clock, deadline.at);
  ASSERT_TRUE(length.ok()) << length.error().text;
  EXPECT_EQ(*length, 5U);
  auto body = readFrameBody(stream, *length, deadline.clock, deadline.at);
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_EQ(*body, "abcde");
}

TEST(Frame, AStreamThatEndsEarlyFailsToFillTheBuffer) {
  auto log = std::make_shared<StreamLog>();
  const FarDeadline deadline;
  ScriptedStream shortLength({std::string("\x15\0", 2)}, log);
  auto length = readFrameLength(shortLength, deadline.clock, deadline.at);
  ASSERT_FALSE(length.ok());
  EXPECT_EQ(length.error().text, "failed to fill whole buffer");

  ScriptedStream shortBody({std::string("PELORIN")}, log);
  // 21 bytes are asked for and 7 arrive; the partial body is not returned.
  auto body = readFrameBody(shortBody, 21, deadline.clock, deadline.at);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text, "failed to fill whole buffer");
}

TEST(Frame, TooLongNamesTheLengthAndTheLimit) {
  EXPECT_EQ(frameTooLong(4096).text, "frame length 4096 exceeds the 512-byte limit");
}

}  // namespace
}  // namespace tavrune::pipe_probe
