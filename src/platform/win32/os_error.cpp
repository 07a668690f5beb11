/*
 * Turns a Windows error code into UTF-8 text, optionally followed by its number. The system's wide
 * message is trimmed and then converted, and a failure on the way yields a fixed text instead of
 * an error.
 */
#include "platform/os_error.h"

#include <windows.h>

#include <string_view>

#include "platform/win32/unique_handle.h"

namespace tavrune::platform {
namespace {

constexpr const char* kUnknownError = "Unknown error";

// Converted here rather than through wide.h, whose failures are rendered by this file.
std::string narrowMessage(std::wstring_view text) {
  const int inLength = static_cast<int>(text.size());
  const int outLength =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), inLength, nullptr, 0, nullptr, nullptr);
  if (outLength <= 0) return kUnknownError;
  std::string out(static_cast<std::size_t>(outLength), '\0');
  if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), inLength, out.data(), outLength, nullptr,
                            nullptr) != outLength) {
    return kUnknownError;
  }
  return out;
}

}  // namespace

std::string systemMessage(std::int64_t code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the text and stores its address in
  // `buffer`, hence the cast of a pointer to a pointer. Inserts such as %1 stay as they are, since
  // no arguments are passed.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  const win32::UniqueLocalMemory owner(buffer);
  if (length == 0 || buffer == nullptr) return kUnknownError;

  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return kUnknownError;
  return narrowMessage(text);
}

std::string renderOsError(std::int64_t code) {
  // On an English system, code 5 gives "Access is denied. (os error 5)".
  return systemMessage(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tavrune::platform
