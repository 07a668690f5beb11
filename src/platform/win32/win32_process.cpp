#include "platform/win32/win32_process.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/win32/last_error.h"
#include "platform/win32/wide.h"

namespace tavrune::platform::win32 {
namespace {

// QueryFullProcessImageNameW's buffer, in UTF-16 units: the longest path Windows allows.
constexpr DWORD kImagePathUnits = 32768;

// A wait that neither signalled nor timed out: WAIT_FAILED carries the last error, any other
// result (never expected for a process) is named by its value.
Error waitError(DWORD result) {
  if (result == WAIT_FAILED) return lastError();
  char text[64];
  std::snprintf(text, sizeof text, "unexpected wait result 0x%lx", result);
  return plainError(text);
}

}  // namespace

// The clamp works in the wider type before the cast; a bare cast would turn 4294967296 ms into 0,
// a wait that returns at once.
DWORD waitMilliseconds(std::chrono::milliseconds timeout) noexcept {
  constexpr auto kMax =
      static_cast<std::chrono::milliseconds::rep>(std::numeric_limits<DWORD>::max());
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, kMax));
}

Win32Process::Win32Process(ProcessHandles handles, std::uint32_t pid) noexcept
    : handles_(std::move(handles)), pid_(pid) {}

Result<std::uint64_t> Win32Process::creationTime() {
  FILETIME creation{};
  FILETIME exit{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(handles_.process(), &creation, &exit, &kernel, &user)) {
    return lastError();
  }
  // Widened before the shift, which would be undefined on 32 bits: high 1 and low 5 give
  // 4294967301.
  return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

Result<std::wstring> imagePathOf(HANDLE process) {
  std::wstring buffer(kImagePathUnits, L'\0');
  DWORD size = kImagePathUnits;
  if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
    return lastError();
  }
  // On success `size` is the length without the terminator, so the unused rest is cut off.
  buffer.resize(size);
  return buffer;
}

Result<std::string> Win32Process::imagePath() {
  TAVRUNE_ASSIGN_OR_RETURN(const auto image, imagePathOf(handles_.process()));
  return toUtf8(image);
}

Result<bool> Win32Process::wait(std::chrono::milliseconds timeout) {
  const DWORD result = ::WaitForSingleObject(handles_.process(), waitMilliseconds(timeout));
  if (result == WAIT_OBJECT_0) return true;
  if (result == WAIT_TIMEOUT) return false;
  return waitError(result);
}

Status Win32Process::waitForever() {
  const DWORD result = ::WaitForSingleObject(handles_.process(), INFINITE);
  if (result == WAIT_OBJECT_0) return {};
  return waitError(result);
}

Result<ProcessState> Win32Process::poll() {
  // The wait decides whether the process has ended. The exit code alone cannot, since a process
  // may itself exit with 259 (STILL_ACTIVE).
  const DWORD result = ::WaitForSingleObject(handles_.process(), 0);
  if (result == WAIT_TIMEOUT) return ProcessState(ProcessRunning{});
  if (result != WAIT_OBJECT_0) return waitError(result);
  DWORD code = 0;
  if (!::GetExitCodeProcess(handles_.process(), &code)) return lastError();
  return ProcessState(ProcessExited{code});
}

Status Win32Process::terminate() {
  // The process ends with exit code 1. The call only starts the termination, so a caller that
  // needs the process gone must still wait.
  if (!::TerminateProcess(handles_.process(), 1)) return lastError();
  return {};
}

}  // namespace tavrune::platform::win32
