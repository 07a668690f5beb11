#pragma once
// `Process` over a Windows process handle: the object that both OpenProcess and the core's
// creation hand out. What each call does is documented with `Process` (platform/processes.h).
//
// Thread safety: one object from one thread at a time.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/processes.h"
#include "platform/win32/process_handles.h"

namespace tavrune::platform::win32 {

class Win32Process final : public Process {
 public:
  Win32Process(ProcessHandles handles, std::uint32_t pid) noexcept;

  [[nodiscard]] std::uint32_t pid() const override { return pid_; }
  [[nodiscard]] Result<std::uint64_t> creationTime() override;
  [[nodiscard]] Result<std::string> imagePath() override;
  [[nodiscard]] Result<bool> wait(std::chrono::milliseconds timeout) override;
  [[nodiscard]] Status waitForever() override;
  [[nodiscard]] Result<ProcessState> poll() override;
  [[nodiscard]] Status terminate() override;

 private:
  ProcessHandles handles_;
  std::uint32_t pid_;
};

// The full Win32 path of the image of the process `process` (QueryFullProcessImageNameW).
[[nodiscard]] Result<std::wstring> imagePathOf(HANDLE process);

// The WaitForSingleObject timeout for `timeout`: negative counts as 0, and the value is capped at
// 4294967295 ms (which the call itself reads as no limit).
[[nodiscard]] DWORD waitMilliseconds(std::chrono::milliseconds timeout) noexcept;

}  // namespace tavrune::platform::win32
