// The pipe probe's frame reader over a stream that gives the input's bytes.
//
// Properties: a length over the limit is refused before its body is read; a body that is read
// has exactly the announced length and is the bytes after the length; a short stream fails.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "pipe_probe/frame.h"
#include "platform/clock.h"
#include "platform/pipes.h"
#include "platform/result.h"
#include "platform/system.h"

namespace {

using namespace tavrune;

// Reads hand out the input in order; a read past its end fails like a closed pipe.
class InputStream final : public platform::PipeStream {
 public:
  explicit InputStream(std::string_view bytes) : bytes_(bytes) {}
  Status readExact(std::span<std::byte> buffer, std::chrono::nanoseconds /*timeLimit*/) override {
    if (buffer.size() > bytes_.size() - at_) return plainError(platform::kShortReadText);
    std::memcpy(buffer.data(), bytes_.data() + at_, buffer.size());
    at_ += buffer.size();
    return {};
  }
  Status writeAll(std::span<const std::byte>, std::chrono::nanoseconds) override { return {}; }
  Result<std::uint32_t> peerProcessId() const override { return 1; }
  [[nodiscard]] std::size_t consumed() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrune::fuzzing;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  InputStream stream(bytes);
  const platform::Clock& clock = platform::realSystem().clock;
  const auto deadline = clock.monotonicNow() + std::chrono::hours(1);
  const auto length = pipe_probe::readFrameLength(stream, clock, deadline);
  if (!length) {
    fuzzCheck(size < 4, "four bytes always give a length");
    return 0;
  }
  if (length.value() > pipe_probe::kMaxFrameLength) return 0;  // refused before any body read
  const auto body = pipe_probe::readFrameBody(stream, length.value(), clock, deadline);
  if (!body) {
    fuzzCheck(size - 4 < length.value(), "a body fails only when the stream is short");
    return 0;
  }
  fuzzCheck(body.value().size() == length.value(), "a body has the announced length");
  fuzzCheck(body.value() == bytes.substr(4, length.value()),
            "a body is the bytes after the length");
  fuzzCheck(pipe_probe::frameBytes(body.value()) == bytes.substr(0, 4 + length.value()),
            "a frame written back is the frame read");
  return 0;
}
