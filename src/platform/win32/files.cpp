#include "platform/files.h"
#include "platform/path_join.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/win32/final_path.h"
#include "platform/win32/io_chunk.h"
#include "platform/win32/last_error.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace tavrune::platform {
namespace {

using win32::UniqueFileHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ERROR_STOPPED_ON_SYMLINK, which MinGW's headers lack: the open reached a link.
constexpr DWORD kErrorStoppedOnSymlink = 681;

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// `path` made absolute and normalised by the system (GetFullPathNameW); nothing on failure.
std::optional<std::wstring> fullPathOf(const std::wstring& path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.assign(length, L'\0');
  }
}

// The path of the file `file` is open on, as the system resolved it (GetFinalPathNameByHandleW,
// without its "\\?\" prefix); nothing on failure.
std::optional<std::wstring> finalPathOf(HANDLE file) {
  auto final = win32::finalPathOf(file);
  if (!final) return std::nullopt;
  const std::wstring& buffer = *final;
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  if (std::wstring_view(buffer).substr(0, kUnc.size()) == kUnc) {
    return L"\\\\" + buffer.substr(kUnc.size());
  }
  if (std::wstring_view(buffer).substr(0, kLocal.size()) == kLocal) {
    return buffer.substr(kLocal.size());
  }
  return buffer;
}

// Whether the file `file` was opened on is the one at `path` itself, not one that a link on the
// way leads to: a junction or link in place of one of the directories (the final component is
// refused by its attributes), or, under Wine, a Unix symbolic link that Wine shows as a plain
// file. Names are compared without regard to letter case, as the file system does.
bool opensItself(HANDLE file, const std::wstring& path) {
  const auto full = fullPathOf(path);
  const auto resolved = finalPathOf(file);
  if (!full || !resolved || full->size() > 0x7FFFFFFF || resolved->size() > 0x7FFFFFFF) {
    return false;
  }
  return ::CompareStringOrdinal(full->c_str(), static_cast<int>(full->size()), resolved->c_str(),
                                static_cast<int>(resolved->size()), TRUE) == CSTR_EQUAL;
}

// `path` without trailing separators, keeping the one after a drive ("C:\").
std::wstring trimSeparators(std::wstring path) {
  while (path.size() > 1 && isSeparator(path.back()) && path[path.size() - 2] != L':') {
    path.pop_back();
  }
  return path;
}

// The directory holding `path`, or empty when `path` has none.
std::wstring parentOf(const std::wstring& path) {
  const auto pos = path.find_last_of(L"\\/");
  if (pos == std::wstring::npos) return {};
  if (pos == 0) return path.substr(0, 1);
  std::wstring parent = trimSeparators(path.substr(0, pos));
  if (!parent.empty() && parent.back() == L':') parent += L'\\';
  return parent;
}

class Win32AppendFile final : public AppendFile {
 public:
  explicit Win32AppendFile(UniqueFileHandle file) : file_(std::move(file)) {}

  Result<AppendFileState> state() override {
    FILE_STANDARD_INFO info{};
    if (!::GetFileInformationByHandleEx(file_.get(), FileStandardInfo, &info, sizeof info)) {
      return lastError();
    }
    return AppendFileState{static_cast<std::uint64_t>(info.EndOfFile.QuadPart),
                           info.DeletePending != FALSE || info.NumberOfLinks == 0};
  }

  Status writeAll(std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxChunk));
      DWORD written = 0;
      if (!::WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr)) return lastError();
      if (written == 0) return osError(ERROR_WRITE_FAULT);
      bytes = bytes.subspan(written);
    }
    return {};
  }

 private:
  UniqueFileHandle file_;
};

class Win32ReadFile final : public ReadFile {
 public:
  explicit Win32ReadFile(UniqueFileHandle file) : file_(std::move(file)) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    const auto chunk = static_cast<DWORD>(std::min(buffer.size(), kMaxChunk));
    DWORD got = 0;
    if (!::ReadFile(file_.get(), buffer.data(), chunk, &got, nullptr)) return lastError();
    return static_cast<std::size_t>(got);
  }

 private:
  UniqueFileHandle file_;
};

class Win32FileSystem final : public FileSystem {
 public:
  std::string join(std::string_view dir, std::string_view name) const override {
    return joinPath(dir, name);
  }

  Status createDirectories(const std::string& dir) override {
    auto wide = win32::toWide(dir);
    if (!wide) return wide.error();
    if (wide->empty()) return osError(ERROR_PATH_NOT_FOUND);

    // Walk up to the nearest existing directory, then create the missing ones downwards.
    std::vector<std::wstring> missing;
    for (std::wstring current = trimSeparators(std::move(wide).value()); !current.empty();
         current = parentOf(current)) {
      const DWORD attributes = ::GetFileAttributesW(current.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return osError(ERROR_DIRECTORY);
        break;
      }
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return osError(error);
      if (!missing.empty() && missing.back() == current) break;
      missing.push_back(current);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::CreateDirectoryW(it->c_str(), nullptr)) continue;
      const DWORD error = ::GetLastError();
      // Someone else may have created it meanwhile.
      const DWORD attributes = ::GetFileAttributesW(it->c_str());
      if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        continue;
      }
      return osError(error);
    }
    return {};
  }

  Result<std::unique_ptr<AppendFile>> openAppend(const std::string& path) override {
    auto wide = win32::toWide(path);
    if (!wide) return wide.error();
    // A directory on the way that is a link is refused before anything is created behind it.
    if (const std::wstring dir = parentOf(*wide); !dir.empty()) {
      UniqueFileHandle directory(::CreateFileW(dir.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (directory && !opensItself(directory.get(), dir)) return osError(kErrorStoppedOnSymlink);
    }
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so that the
    // checks below see it.
    UniqueFileHandle file(
        ::CreateFileW(wide->c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return lastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return lastError();
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      return osError(kErrorStoppedOnSymlink);
    }
    if (info.nNumberOfLinks != 1) return osError(ERROR_CANT_ACCESS_FILE);
    if (!opensItself(file.get(), *wide)) return osError(kErrorStoppedOnSymlink);
    return std::unique_ptr<AppendFile>(std::make_unique<Win32AppendFile>(std::move(file)));
  }

  Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    auto wide = win32::toWide(path);
    if (!wide) return wide.error();
    UniqueFileHandle file(::CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return lastError();
    return std::unique_ptr<ReadFile>(std::make_unique<Win32ReadFile>(std::move(file)));
  }

  Status remove(const std::string& path) override {
    auto wide = win32::toWide(path);
    if (!wide) return wide.error();
    if (!::DeleteFileW(wide->c_str())) return lastError();
    return {};
  }

  Status renameReplacing(const std::string& from, const std::string& to) override {
    auto wideFrom = win32::toWide(from);
    if (!wideFrom) return wideFrom.error();
    auto wideTo = win32::toWide(to);
    if (!wideTo) return wideTo.error();
    if (!::MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return lastError();
    }
    return {};
  }

  bool exists(const std::string& path) override {
    auto wide = win32::toWide(path);
    return wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
  }
};

}  // namespace

FileSystem& localFileSystem() {
  static Win32FileSystem fs;
  return fs;
}

}  // namespace tavrune::platform
