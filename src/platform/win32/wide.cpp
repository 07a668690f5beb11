/*
 * Converts text with two API calls each way: the first measures, the second fills a string of
 * exactly that size, and a differing count is an error. Both directions out of UTF-16 share
 * `narrow`, where the flag alone decides whether ill-formed input fails or is replaced.
 */
#include "platform/win32/wide.h"

#include <windows.h>

#include <climits>

#include "platform/os_error.h"
#include "platform/win32/last_error.h"

namespace tavrune::platform::win32 {
namespace {

Result<std::string> narrow(std::wstring_view utf16, DWORD flags) {
  // The API rejects a length of 0, so empty text is answered here instead of becoming an error.
  if (utf16.empty()) return std::string();
  if (utf16.size() > static_cast<std::size_t>(INT_MAX)) return osError(ERROR_ARITHMETIC_OVERFLOW);
  const int inLength = static_cast<int>(utf16.size());
  const int outLength =
      ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), inLength, nullptr, 0, nullptr, nullptr);
  if (outLength <= 0) return lastError();
  std::string out(static_cast<std::size_t>(outLength), '\0');
  if (::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), inLength, out.data(), outLength, nullptr,
                            nullptr) != outLength) {
    return lastError();
  }
  return out;
}

}  // namespace

Result<std::wstring> toWide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return osError(ERROR_ARITHMETIC_OVERFLOW);
  const int inLength = static_cast<int>(utf8.size());
  // With an explicit length the input needs no terminator and none is counted: the three bytes of
  // U+20AC give 1.
  const int outLength =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLength, nullptr, 0);
  if (outLength <= 0) return lastError();
  std::wstring out(static_cast<std::size_t>(outLength), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLength, out.data(),
                            outLength) != outLength) {
    return lastError();
  }
  return out;
}

Result<std::string> toUtf8(std::wstring_view utf16) {
  return narrow(utf16, WC_ERR_INVALID_CHARS);
}

std::string toUtf8Lossy(std::wstring_view utf16) {
  auto out = narrow(utf16, 0);
  return out ? std::move(out).value() : std::string();
}

}  // namespace tavrune::platform::win32
