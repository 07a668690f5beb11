#include "pipe_probe/frame.h"

#include <span>

namespace tavrune::pipe_probe {

std::array<std::byte, 4> encodeFrameLength(std::uint32_t length) {
  std::array<std::byte, 4> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Lowest byte first, whatever the host's own order: 512 is 0x200 and gives 00 02 00 00.
    out[i] = static_cast<std::byte>((length >> (8 * i)) & 0xFFU);
  }
  return out;
}

std::uint32_t decodeFrameLength(const std::array<std::byte, 4>& bytes) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Widened to 32 unsigned bits before the shift, so the top byte can move up by 24 without
    // overflow. For 00 02 00 00 only i = 1 adds a value, 2 << 8 = 512.
    length |= std::to_integer<std::uint32_t>(bytes[i]) << (8 * i);
  }
  return length;
}

std::string frameBytes(std::string_view body) {
  const auto length = encodeFrameLength(static_cast<std::uint32_t>(body.size()));
  std::string out;
  for (const std::byte b : length)
    out.push_back(static_cast<char>(b));
  out += body;
  return out;
}

Status writeFrame(platform::PipeStream& stream, std::string_view body, const platform::Clock& clock,
                  platform::MonotonicTime deadline) {
  const auto length = encodeFrameLength(static_cast<std::uint32_t>(body.size()));
  // The time left is worked out anew for each write, so both share one deadline; if this one
  // fails, the body is not sent.
  TAVRUNE_TRY(stream.writeAll(length, platform::timeLeft(clock, deadline)));
  return stream.writeAll(std::as_bytes(std::span(body.data(), body.size())),
                         platform::timeLeft(clock, deadline));
}

Result<std::uint32_t> readFrameLength(platform::PipeStream& stream, const platform::Clock& clock,
                                      platform::MonotonicTime deadline) {
  std::array<std::byte, 4> length{};
  TAVRUNE_TRY(stream.readExact(length, platform::timeLeft(clock, deadline)));
  return decodeFrameLength(length);
}

Result<std::string> readFrameBody(platform::PipeStream& stream, std::uint32_t length,
                                  const platform::Clock& clock, platform::MonotonicTime deadline) {
  std::string body(length, '\0');
  // Reads straight into the string's storage, which is already at full size; on failure the partly
  // filled body is discarded with the error.
  TAVRUNE_TRY(stream.readExact(std::as_writable_bytes(std::span(body.data(), body.size())),
                               platform::timeLeft(clock, deadline)));
  return body;
}

Error frameTooLong(std::uint32_t length) {
  return plainError("frame length " + std::to_string(length) + " exceeds the " +
                    std::to_string(kMaxFrameLength) + "-byte limit");
}

}  // namespace tavrune::pipe_probe
