#pragma once
// The path the system resolved for what a handle is open on: GetFinalPathNameByHandleW,
// normalised, with its drive letter and its "\\?\" (or "\\?\UNC\") prefix.

#include <windows.h>

#include <string>

#include "platform/result.h"

namespace tavrune::platform::win32 {

[[nodiscard]] Result<std::wstring> finalPathOf(HANDLE file);

}  // namespace tavrune::platform::win32
