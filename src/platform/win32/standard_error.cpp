/*
 * Writes a text to the process's standard error stream, going on after partial writes until
 * nothing is left; a process without such a stream counts as success.
 */
#include "platform/standard_error.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>

#include "platform/os_error.h"
#include "platform/win32/io_chunk.h"
#include "platform/win32/last_error.h"
#include "platform/win32/unique_handle.h"

namespace tavrune::platform {

Status writeStandardError(std::string_view text) {
  // The process's own handle, not ours to close.
  const HANDLE stream = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!win32::isPresent(stream)) return {};  // no standard error stream
  while (!text.empty()) {
    const auto chunk = static_cast<DWORD>(std::min(text.size(), kMaxChunk));
    DWORD written = 0;
    if (!::WriteFile(stream, text.data(), chunk, &written, nullptr)) {
      return lastError();
    }
    // A successful write of zero bytes would leave the text unchanged and the loop running for
    // ever.
    if (written == 0) return osError(ERROR_WRITE_FAULT);
    text.remove_prefix(written);
  }
  return {};
}

}  // namespace tavrune::platform
