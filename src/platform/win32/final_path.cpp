#include "platform/win32/final_path.h"

#include "platform/win32/last_error.h"

namespace tavrune::platform::win32 {

Result<std::wstring> finalPathOf(HANDLE file) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return lastError();
    // Too small a buffer gives the size it needs, terminator included; success gives less.
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.assign(length, L'\0');
  }
}

}  // namespace tavrune::platform::win32
