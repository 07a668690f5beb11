#include "platform/win32/handle_readers.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/os_error.h"
#include "platform/win32/final_path.h"
#include "platform/win32/io_chunk.h"
#include "platform/win32/wide.h"

namespace tavrune::platform::win32 {
namespace {

// ReadFile takes a DWORD length; a larger buffer is filled by pieces of kMaxChunk at most.
DWORD chunkOf(std::span<std::byte> buffer) {
  return static_cast<DWORD>(std::min(buffer.size(), kMaxChunk));
}

// Reads at `offset` and moves it on. Reads name their position, so that handles duplicated from
// one another (which share one file pointer) do not disturb each other.
Result<std::size_t> readAt(HANDLE file, std::uint64_t& offset, std::span<std::byte> buffer) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(file, buffer.data(), chunkOf(buffer), &got, &at)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return std::size_t{0};
    return osError(error);
  }
  offset += got;
  return static_cast<std::size_t>(got);
}

class PositionalReader final : public ReadFile {
 public:
  explicit PositionalReader(UniqueFileHandle file) noexcept : file_(std::move(file)) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    return readAt(file_.get(), offset_, buffer);
  }

 private:
  UniqueFileHandle file_;
  std::uint64_t offset_ = 0;
};

}  // namespace

Result<std::unique_ptr<ReadFile>> Win32HeldExecutable::reopenForReading() {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), file_.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return osError(::GetLastError());
  }
  return std::unique_ptr<ReadFile>(std::make_unique<PositionalReader>(UniqueFileHandle(copy)));
}

Result<std::string> fileKeyOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return osError(::GetLastError());
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow);
}

Result<std::string> Win32HeldExecutable::fileKey() {
  return fileKeyOf(file_.get());
}

Result<std::string> Win32HeldExecutable::finalPath() {
  auto final = finalPathOf(file_.get());
  if (!final) return final.error();
  return toUtf8(*final);
}

Result<std::size_t> Win32HeldExecutable::read(std::span<std::byte> buffer) {
  return readAt(file_.get(), offset_, buffer);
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
