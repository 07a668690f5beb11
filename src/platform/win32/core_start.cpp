#include "platform/win32/core_start.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/child_environment.h"
#include "platform/win32/last_error.h"

namespace tavrune::platform::win32 {
namespace {

// wchar_t and char16_t are both UTF-16 code units on Windows; the text is copied unit by unit.
std::u16string asUtf16(std::wstring_view text) {
  return {text.begin(), text.end()};
}

std::wstring asWide(std::u16string_view text) {
  return {text.begin(), text.end()};
}

Result<std::wstring> windowsFolder() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = ::GetSystemWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (n == 0) return lastError();
    if (n < folder.size()) {
      folder.resize(n);
      return folder;
    }
    folder.resize(n);
  }
}

// The service's environment block, copied.
Result<std::u16string> ownEnvironment() {
  const std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> block(
      ::GetEnvironmentStringsW(), &::FreeEnvironmentStringsW);
  if (!block) return lastError();
  // Entry after entry up to the empty one that ends the block.
  std::size_t length = 0;
  while (block.get()[length] != L'\0')
    length += std::wstring_view(block.get() + length).size() + 1;
  return asUtf16(std::wstring_view(block.get(), length));
}

}  // namespace

Result<std::wstring> coreFolderOf(const std::wstring& finalPath) {
  TAVRUNE_ASSIGN_OR_RETURN(const auto folder, windowsFolderOf(asUtf16(finalPath)));
  return asWide(folder);
}

Result<std::wstring> coreEnvironmentBlock(const std::wstring& coreFolder) {
  TAVRUNE_ASSIGN_OR_RETURN(const auto windows, windowsFolder());
  TAVRUNE_ASSIGN_OR_RETURN(const auto path, windowsCorePath(asUtf16(windows), asUtf16(coreFolder)));
  TAVRUNE_ASSIGN_OR_RETURN(const auto own, ownEnvironment());
  const auto entries = withPathReplaced(environmentBlockEntries(own), path, NameCase::Ignored);
  return asWide(environmentBlock(entries));
}

std::optional<DWORD64> coreImageLoadPolicy() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll == nullptr ? nullptr
                                    : reinterpret_cast<GetVersion>(reinterpret_cast<void (*)()>(
                                          ::GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (get == nullptr || get(&version) != 0) return std::nullopt;
  constexpr DWORD kFirstBuildWithThePolicy = 14393;
  const bool known =
      version.dwMajorVersion > 10 ||
      (version.dwMajorVersion == 10 && version.dwBuildNumber >= kFirstBuildWithThePolicy);
  if (!known) return std::nullopt;
  return kCoreImageLoadPolicy;
}

}  // namespace tavrune::platform::win32
