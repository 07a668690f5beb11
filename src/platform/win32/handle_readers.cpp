#include "platform/win32/handle_readers.h"

#include <algorithm>

#include "platform/os_error.h"

namespace tavrune::platform::win32 {
namespace {

// ReadFile takes a DWORD length; a larger buffer is filled by pieces of this size at most.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

DWORD chunkOf(std::span<std::byte> buffer) {
  return static_cast<DWORD>(std::min(buffer.size(), kMaxChunk));
}

}  // namespace

Result<std::size_t> Win32HeldExecutable::read(std::span<std::byte> buffer) {
  DWORD got = 0;
  if (!::ReadFile(file_.get(), buffer.data(), chunkOf(buffer), &got, nullptr)) {
    return osError(::GetLastError());
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> Win32PipeReader::read(std::span<std::byte> buffer) {
  if (buffer.empty()) return std::size_t{0};
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe_.get(), buffer.data(), chunkOf(buffer), &got, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
      return osError(error);
    }
    // A zero-length write on the other side completes a read with nothing; that is not the end.
    if (got != 0) return static_cast<std::size_t>(got);
  }
}

}  // namespace tavrune::platform::win32
