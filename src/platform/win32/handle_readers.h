#pragma once
// Reading through Windows handles for the process services: the executable held open from its
// admission until its process exists, and the read end of a child's standard error pipe.
//
// - `Win32HeldExecutable` owns a handle opened with GENERIC_READ and FILE_SHARE_READ only, so
//   that while it lives nobody can write, rename, replace or delete the file. `read` reads the
//   file from where the last read ended. `reopenForReading` duplicates the handle (same access,
//   same sharing) into a reader that reads by position, so that it shares no file pointer with
//   the held handle; `fileKey` is the volume serial number and 128-bit file id (FILE_ID_INFO; the
//   64-bit file index only where the file system has no FileIdInfo, since ReFS does not keep the
//   index unique); `finalPath` the path the system resolved for the held handle;
//   `readableByEveryone` reads the file's DACL through the held handle (GetSecurityInfo); `stamp`
//   reads FileStandardInfo's EndOfFile and FileBasicInfo's LastWriteTime and ChangeTime
//   (GetFileInformationByHandleEx); `onPseudoFileSystem` is always false (a pipe or device is never
//   held).
// - `Win32PipeReader` owns a pipe's read end. `read` blocks until data arrives; it gives 0 once
//   every write end is closed (ReadFile's ERROR_BROKEN_PIPE), and only then.
//
// Thread safety: one object from one thread at a time.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/processes.h"
#include "platform/win32/unique_handle.h"

namespace tavrune::platform::win32 {

class Win32HeldExecutable final : public HeldExecutable {
 public:
  explicit Win32HeldExecutable(UniqueFileHandle file) noexcept : file_(std::move(file)) {}
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer) override;
  [[nodiscard]] Result<std::unique_ptr<ReadFile>> reopenForReading() override;
  [[nodiscard]] Result<std::string> fileKey() override;
  [[nodiscard]] Result<std::string> finalPath() override;
  [[nodiscard]] Result<bool> readableByEveryone() override;
  [[nodiscard]] Result<FileStamp> stamp() override;
  [[nodiscard]] Result<bool> onPseudoFileSystem() override { return false; }
  [[nodiscard]] HANDLE handle() const noexcept { return file_.get(); }

 private:
  UniqueFileHandle file_;
  std::uint64_t offset_ = 0;
};

// Whether `dacl` lets every ordinary user read data: no DACL, or an allow ACE that is not
// inherit-only and grants FILE_READ_DATA, GENERIC_READ or GENERIC_ALL to Everyone, Users,
// Authenticated Users or INTERACTIVE.
[[nodiscard]] bool daclGrantsEveryoneRead(const ACL* dacl);

// Names the file `file` is open on: "id:{volume serial}:{128-bit file id in hex}"
// (FILE_ID_INFO), or "index:{serial}:{high}:{low}" where the file system has no FileIdInfo.
[[nodiscard]] Result<std::string> fileKeyOf(HANDLE file);

class Win32PipeReader final : public ReadFile {
 public:
  explicit Win32PipeReader(UniqueHandle pipe) noexcept : pipe_(std::move(pipe)) {}
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer) override;

 private:
  UniqueHandle pipe_;
};

}  // namespace tavrune::platform::win32
