#pragma once
// What the core starts with on Windows beside its command line: its working folder, its
// environment and the image-load mitigation policy.
//
// - `coreFolderOf` is the folder of the held file's final path (windowsFolderOf: "C:\dir"), for
//   CreateProcessW's current directory.
// - `coreEnvironmentBlock` is the service's environment (GetEnvironmentStringsW) with PATH limited
//   to the Windows folder's System32, the Windows folder, its System32\Wbem and the core's folder
//   (windowsCorePath), as a CREATE_UNICODE_ENVIRONMENT block. The Windows folder is the answer of
//   GetSystemWindowsDirectoryW, the system's own, not the SystemRoot variable: the service's
//   environment comes from the machine environment and the service's registry entry, texts that
//   an installer may set to any folder, while the API answers the folder the system runs from.
// - `coreImageLoadPolicy` is the policy for PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY: images load
//   from System32 before the core's folder, never from a remote location, never with a low
//   mandatory label. It is nothing only where the system predates these flags (before Windows 10
//   1607, build 14393), told by RtlGetVersion, which gives the true version whatever the
//   program's manifest says; on every later system the attribute is always set, and a refusal of
//   it fails the start rather than being dropped. (Wine 8 takes the attribute and ignores it.)
//
// Thread safety: may be called from any thread; the environment is read as a copy.

#include <windows.h>

#include <optional>
#include <string>

#include "platform/result.h"

namespace tavrune::platform::win32 {

inline constexpr DWORD64 kCoreImageLoadPolicy =
    PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON |
    PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_LOW_LABEL_ALWAYS_ON;

[[nodiscard]] Result<std::wstring> coreFolderOf(const std::wstring& finalPath);
[[nodiscard]] Result<std::wstring> coreEnvironmentBlock(const std::wstring& coreFolder);
[[nodiscard]] std::optional<DWORD64> coreImageLoadPolicy();

}  // namespace tavrune::platform::win32
