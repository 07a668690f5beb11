#include "platform/shared_files.h"
#include "platform/path_join.h"

#include <windows.h>

#include <string_view>

#include "platform/os_error.h"
#include "platform/win32/final_path.h"
#include "platform/win32/last_error.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace tavrune::platform {
namespace {

using win32::UniqueFileHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ERROR_FILE_TOO_LARGE, ERROR_DIRECTORY_NOT_SUPPORTED and ERROR_REPARSE_POINT_ENCOUNTERED (the
// latter two missing from MinGW's headers).
constexpr DWORD kErrorFileTooLarge = 223;
constexpr DWORD kErrorDirectoryNotSupported = 336;
constexpr DWORD kErrorReparsePointEncountered = 4395;

// The open of the entry at `path` itself: a symbolic link or junction is opened as such, and a
// directory can be opened too.
UniqueFileHandle openAsItself(const std::wstring& path, DWORD access, DWORD share) {
  return UniqueFileHandle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
}

// `path` in the form a final path is compared in: '\' separators, no trailing separator, and the
// "\\?\" (or "\\?\UNC\") prefix of a final path turned back into the ordinary form.
std::wstring comparable(std::wstring path) {
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  constexpr std::wstring_view kUncPrefix = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
  if (path.starts_with(kUncPrefix)) {
    path = L"\\\\" + path.substr(kUncPrefix.size());
  } else if (path.starts_with(kLongPrefix)) {
    path = path.substr(kLongPrefix.size());
  }
  while (path.size() > 1 && path.back() == L'\\' && path[path.size() - 2] != L':') {
    path.pop_back();
  }
  return path;
}

bool sameText(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

class Win32SharedFiles final : public SharedFiles {
 public:
  std::string join(std::string_view dir, std::string_view name) const override {
    return joinPath(dir, name);
  }

  bool attributesReadable(const std::string& path) override {
    auto wide = win32::toWide(path);
    if (!wide) return false;
    // No data access: this open does not conflict with the holder's share mode.
    const UniqueFileHandle file(::CreateFileW(wide->c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(file.get(), &info) != 0;
  }

  Result<ExclusiveOpen> openExclusive(const std::string& path) override {
    auto wide = win32::toWide(path);
    if (!wide) return wide.error();
    const UniqueFileHandle file(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                              nullptr));
    if (file) return ExclusiveOpen::Opened;
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return ExclusiveOpen::SharingViolation;
    return osError(error);
  }

  Result<std::string> readAll(const std::string& path, std::size_t limit) override {
    auto wide = win32::toWide(path);
    if (!wide) return wide.error();
    const UniqueFileHandle file(::CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return lastError();
    std::string out;
    char chunk[4096];
    for (;;) {
      DWORD read = 0;
      if (!::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr)) return lastError();
      if (read == 0) return out;
      if (out.size() + read > limit) return osError(kErrorFileTooLarge);
      out.append(chunk, read);
    }
  }

  Status removeEntryNoFollow(const std::string& directory, std::string_view name) override {
    if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos || name == "." ||
        name == "..") {
      return osError(ERROR_INVALID_NAME);
    }
    auto wideDir = win32::toWide(directory);
    if (!wideDir) return wideDir.error();
    auto wideName = win32::toWide(name);
    if (!wideName) return wideName.error();

    // The directory itself, held without delete sharing so that nobody can rename or replace it
    // until the entry is gone.
    const UniqueFileHandle dir =
        openAsItself(*wideDir, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!dir) return lastError();
    BY_HANDLE_FILE_INFORMATION dirInfo{};
    if (!::GetFileInformationByHandle(dir.get(), &dirInfo)) return lastError();
    if ((dirInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return osError(kErrorReparsePointEncountered);
    }
    if ((dirInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return osError(ERROR_DIRECTORY);
    }
    auto dirFinal = win32::finalPathOf(dir.get());
    if (!dirFinal) return dirFinal.error();
    const std::wstring dirPath = comparable(*dirFinal);
    // A link or junction on the way to the directory leads somewhere else.
    if (!sameText(dirPath, comparable(*wideDir))) return osError(kErrorReparsePointEncountered);

    const std::wstring entryPath = dirPath + L"\\" + *wideName;
    const UniqueFileHandle entry =
        openAsItself(entryPath, DELETE | FILE_READ_ATTRIBUTES, kShareAll);
    if (!entry) return lastError();
    BY_HANDLE_FILE_INFORMATION entryInfo{};
    if (!::GetFileInformationByHandle(entry.get(), &entryInfo)) return lastError();
    const bool isLink = (entryInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!isLink && (entryInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return osError(kErrorDirectoryNotSupported);
    }
    // What was opened must be the entry of the held directory, not something a link led to.
    auto entryFinal = win32::finalPathOf(entry.get());
    if (!entryFinal) return entryFinal.error();
    if (!sameText(comparable(*entryFinal), entryPath)) {
      return osError(kErrorReparsePointEncountered);
    }

    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition)) {
      return lastError();
    }
    return {};
  }
};

}  // namespace

SharedFiles& systemSharedFiles() {
  static Win32SharedFiles files;
  return files;
}

}  // namespace tavrune::platform
