#pragma once
// The owner of a process handle and, for a process that this one created, the handle of its
// primary thread: the pair that CreateProcessW hands back has one owner and is closed together.
// A process opened with OpenProcess has no thread handle.
//
// Thread safety: a plain value; use one from one thread at a time.

#include <windows.h>

#include "platform/win32/unique_handle.h"

namespace tavrune::platform::win32 {

class ProcessHandles {
 public:
  ProcessHandles() noexcept = default;
  explicit ProcessHandles(HANDLE process) noexcept : process_(process) {}
  explicit ProcessHandles(const PROCESS_INFORMATION& created) noexcept
      : process_(created.hProcess), thread_(created.hThread) {}

  [[nodiscard]] HANDLE process() const noexcept { return process_.get(); }
  [[nodiscard]] bool valid() const noexcept { return process_.valid(); }

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
};

}  // namespace tavrune::platform::win32
