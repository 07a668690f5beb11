/*
 * Reads files and pipes through handles already open, and answers questions about a file from its
 * handle instead of its path, so that a rename cannot switch the subject. File reads pass through
 * one helper that names the position in each call, with every reader keeping its own offset. Pipe
 * reads have no position and wait for data instead. File identity and the access-list test are
 * free functions, which the held executable calls on its own handle.
 */
#include "platform/win32/handle_readers.h"

#include <aclapi.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/win32/final_path.h"
#include "platform/win32/io_chunk.h"
#include "platform/win32/last_error.h"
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
  // The 64-bit position is split over two fields: offset 0x100000005 gives Offset 5 and OffsetHigh
  // 1.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(file, buffer.data(), chunkOf(buffer), &got, &at)) {
    const DWORD error = ::GetLastError();
    // A read that names its position reports the end of the file as this error, not as a success
    // with zero bytes; it is turned into the usual 0.
    if (error == ERROR_HANDLE_EOF) return std::size_t{0};
    return osError(error);
  }
  // Moves by what was really read, and only after success, so a failed read can be repeated from
  // the same place.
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

bool daclGrantsEveryoneRead(const ACL* dacl) {
  if (dacl == nullptr) return true;  // no DACL: everybody has every right
  // The well-known groups that every ordinary user of the machine is in.
  const std::array<WELL_KNOWN_SID_TYPE, 4> everyone = {WinWorldSid, WinBuiltinUsersSid,
                                                       WinAuthenticatedUserSid, WinInteractiveSid};
  // One of these bits is enough. The generic rights are listed as well because an entry may store
  // them without their being mapped to file rights.
  constexpr DWORD kReads = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Inherit-only entries apply to children, not to this object. Deny entries are passed over
    // too, so the answer can be true where a deny entry would in fact block the read.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kReads) == 0) continue;
    // The SID is stored inside the entry, beginning at this field and running on past the declared
    // struct.
    auto* sid = const_cast<DWORD*>(&allowed->SidStart);
    for (const WELL_KNOWN_SID_TYPE type : everyone) {
      if (::IsWellKnownSid(sid, type)) return true;
    }
  }
  return false;
}

Result<std::unique_ptr<ReadFile>> Win32HeldExecutable::reopenForReading() {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), file_.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return lastError();
  }
  // The copy starts at offset 0 however far read() has come, and the two then advance
  // independently. It stays valid after the held executable is gone.
  return std::unique_ptr<ReadFile>(std::make_unique<PositionalReader>(UniqueFileHandle(copy)));
}

Result<std::string> fileKeyOf(HANDLE file) {
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
    std::string key = "id:" + std::to_string(id.VolumeSerialNumber) + ":";
    constexpr std::string_view kHex = "0123456789abcdef";
    for (const BYTE b : id.FileId.Identifier) {
      // Each byte gives two digits, high half first: 0xA7 becomes "a7". The 16 bytes always make
      // 32 digits, so keys can be compared as text.
      key += kHex[b >> 4];
      key += kHex[b & 0x0F];
    }
    return key;
  }
  const DWORD error = ::GetLastError();
  // Only where the file system does not keep 128-bit ids (before Windows 8, some redirectors):
  // there the 64-bit index is all there is.
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION) {
    return osError(error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return lastError();
  // The differing prefix keeps this form from ever equalling an "id:" key.
  return "index:" + std::to_string(info.dwVolumeSerialNumber) + ":" +
         std::to_string(info.nFileIndexHigh) + ":" + std::to_string(info.nFileIndexLow);
}

Result<std::string> Win32HeldExecutable::fileKey() {
  return fileKeyOf(file_.get());
}

Result<std::string> Win32HeldExecutable::finalPath() {
  TAVRUNE_ASSIGN_OR_RETURN(const auto final, finalPathOf(file_.get()));
  return toUtf8(final);
}

Result<bool> Win32HeldExecutable::readableByEveryone() {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(file_.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return osError(got);
  // `dacl` points into the descriptor's memory, so that memory may only be freed after the test
  // below has finished.
  const std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
  return daclGrantsEveryoneRead(dacl);
}

Result<FileStamp> Win32HeldExecutable::stamp() {
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(file_.get(), FileStandardInfo, &standard, sizeof(standard))) {
    return lastError();
  }
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(file_.get(), FileBasicInfo, &basic, sizeof(basic))) {
    return lastError();
  }
  // Both times are kept as raw counts of 100 nanoseconds since 1601, so stamps compare exactly,
  // without rounding.
  return FileStamp{static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                   basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart};
}

Result<std::size_t> Win32HeldExecutable::read(std::span<std::byte> buffer) {
  return readAt(file_.get(), offset_, buffer);
}

Result<std::size_t> Win32PipeReader::read(std::span<std::byte> buffer) {
  // An empty buffer could never receive a byte, and the loop below takes zero bytes as a reason to
  // read again.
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
