#pragma once
// Frames on the probe's pipe, in both directions: a 4-byte unsigned length in little-endian
// order, then that many bytes. The probe sends one frame holding kProbePayload; the echo side
// sends back the frame it received.
//
// A frame is written as two writes (the length, then the bytes) and read as two reads, each
// given the time left until `deadline` on `clock`; a read or write that runs out of it fails with
// platform::kTimedOutText. Neither side accepts a frame longer than kMaxFrameLength, so that a
// peer announcing a huge length cannot make this process allocate it.
//
// Thread safety: functions over one stream, used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/pipes.h"
#include "platform/result.h"

namespace tavrune::pipe_probe {

inline constexpr std::string_view kProbePayload = "PELORIN-PIPE-PROBE-v1";
// The size of each pipe instance's buffers; the probe's own frame is 21 bytes.
inline constexpr std::uint32_t kMaxFrameLength = 512;

[[nodiscard]] std::array<std::byte, 4> encodeFrameLength(std::uint32_t length);
[[nodiscard]] std::uint32_t decodeFrameLength(const std::array<std::byte, 4>& bytes);

// The whole frame as bytes: the encoded length of `body`, then `body`.
[[nodiscard]] std::string frameBytes(std::string_view body);

// Writes the length of `body`, then `body` (which must not be longer than 2^32 - 1 bytes).
[[nodiscard]] Status writeFrame(platform::PipeStream& stream, std::string_view body,
                                const platform::Clock& clock, platform::MonotonicTime deadline);

// Reads the four length bytes.
[[nodiscard]] Result<std::uint32_t> readFrameLength(platform::PipeStream& stream,
                                                    const platform::Clock& clock,
                                                    platform::MonotonicTime deadline);

// Reads `length` bytes of body.
[[nodiscard]] Result<std::string> readFrameBody(platform::PipeStream& stream, std::uint32_t length,
                                                const platform::Clock& clock,
                                                platform::MonotonicTime deadline);

// "frame length {length} exceeds the 512-byte limit".
[[nodiscard]] Error frameTooLong(std::uint32_t length);

}  // namespace tavrune::pipe_probe
