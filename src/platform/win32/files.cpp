/*
 * Gives the service its file access on Windows: whole-path operations on the one hand, and
 * operations on single names inside a held folder on the other. Opening a directory hands its hold
 * to an object that keeps the folder open; each name given to that object becomes a full path
 * below the held folder, is opened without following a final link, and is checked before use.
 * Deleting and renaming then act on the opened handle, so the entry that was checked is the entry
 * that changes. Failures come back as Windows error codes, with one shared code for entries that
 * are not plain files.
 */
#include "platform/files.h"
#include "platform/no_destructor.h"
#include "platform/path_join.h"

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/real_services.h"
#include "platform/win32/held_folder.h"
#include "platform/win32/io_chunk.h"
#include "platform/win32/last_error.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace tavrune::platform {
namespace {

using win32::UniqueFileHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// `path` without trailing separators, keeping the one after a drive ("C:\").
std::wstring trimSeparators(std::wstring path) {
  // "C:\dir\\" loses both separators and becomes "C:\dir". "C:\" stays, since the character before
  // its separator is ':', and the size test leaves a lone "\" in place.
  while (path.size() > 1 && isSeparator(path.back()) && path[path.size() - 2] != L':') {
    path.pop_back();
  }
  return path;
}

// The directory holding `path`, or empty when `path` has none.
std::wstring parentOf(const std::wstring& path) {
  const auto pos = path.find_last_of(L"\\/");
  if (pos == std::wstring::npos) return {};
  // A separator at position 0 is the root itself, so the parent of "\dir" is "\", not an empty
  // path.
  if (pos == 0) return path.substr(0, 1);
  std::wstring parent = trimSeparators(path.substr(0, pos));
  // Cutting "C:\dir" at its separator leaves "C:", which Windows reads as the current directory of
  // that drive, so the separator is put back. The parent of "C:\" is therefore "C:\" again, and a
  // loop that walks upwards must stop when the path no longer changes.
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
    // The second value tells that the name is gone, or about to go, although the handle still
    // works; a writer that ignored it would add to a file nobody can open by name.
    return AppendFileState{static_cast<std::uint64_t>(info.EndOfFile.QuadPart),
                           info.DeletePending != FALSE || info.NumberOfLinks == 0};
  }

  Status writeAll(std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      // WriteFile takes a DWORD length, so a long span goes out in pieces. A failure part of the
      // way leaves the earlier pieces in the file.
      const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxChunk));
      DWORD written = 0;
      if (!::WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr)) return lastError();
      // A write that succeeds with zero bytes makes no progress; without this error the loop would
      // never end.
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
    // May return less than the buffer holds, so callers have to loop; 0 for a non-empty buffer
    // means the end of the file.
    const auto chunk = static_cast<DWORD>(std::min(buffer.size(), kMaxChunk));
    DWORD got = 0;
    if (!::ReadFile(file_.get(), buffer.data(), chunk, &got, nullptr)) return lastError();
    return static_cast<std::size_t>(got);
  }

 private:
  UniqueFileHandle file_;
};

// The entry `name` of `folder`, one plain name.
Result<std::wstring> singleEntryOf(const win32::HeldFolder& folder, std::string_view name) {
  // entryPathOf accepts relative paths such as "a/b"; this test narrows it to entries that lie
  // directly in the folder.
  if (name.find('/') != std::string_view::npos) return osError(ERROR_INVALID_NAME);
  return win32::entryPathOf(folder, name);
}

// The entry at `path` opened as itself for `access` and checked to be a plain file.
Result<UniqueFileHandle> openPlainEntry(const std::wstring& path, DWORD access, DWORD disposition) {
  TAVRUNE_ASSIGN_OR_RETURN(auto file,
                           win32::openEntryAsItself(path, access, kShareAll, disposition));
  // The check looks at the open handle rather than the path, so swapping the name afterwards does
  // not change which file was checked.
  TAVRUNE_TRY(win32::checkPlainFile(file.get()));
  return file;
}

class Win32HeldDirectory final : public HeldDirectory {
 public:
  explicit Win32HeldDirectory(win32::HeldFolder folder) : folder_(std::move(folder)) {}

  Result<std::unique_ptr<AppendFile>> openAppend(std::string_view name) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto path, singleEntryOf(folder_, name));
    // Append access without FILE_WRITE_DATA makes the system place each write at the current end
    // of the file, whatever the file pointer says. The attribute right is needed by the plain-file
    // check and by state(). A missing file is created.
    TAVRUNE_ASSIGN_OR_RETURN(
        auto file, openPlainEntry(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, OPEN_ALWAYS));
    return std::unique_ptr<AppendFile>(std::make_unique<Win32AppendFile>(std::move(file)));
  }

  Status remove(std::string_view name) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto path, singleEntryOf(folder_, name));
    TAVRUNE_ASSIGN_OR_RETURN(const auto file,
                             openPlainEntry(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING));
    return win32::deleteByHandle(file.get());
  }

  // Unlike remove, this does not ask for a plain file: a link or a file with several hard links
  // may go too. The entry is opened as itself, so deleting a link leaves its target alone.
  Status discard(std::string_view name) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto path, singleEntryOf(folder_, name));
    TAVRUNE_ASSIGN_OR_RETURN(
        const auto entry,
        win32::openEntryAsItself(path, DELETE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 OPEN_EXISTING));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(entry.get(), &info)) return lastError();
    // A directory is refused unless it is also a reparse point, because then the entry is a link
    // and not a folder with contents of its own.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return osError(ERROR_DIRECTORY);
    }
    return win32::deleteByHandle(entry.get());
  }

  Status renameReplacing(std::string_view from, std::string_view to) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto source, singleEntryOf(folder_, from));
    TAVRUNE_ASSIGN_OR_RETURN(const auto target, singleEntryOf(folder_, to));
    TAVRUNE_ASSIGN_OR_RETURN(const auto file,
                             openPlainEntry(source, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING));
    {
      // What the rename would replace must be a plain file too; it is closed again before.
      auto existing = openPlainEntry(target, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
      // Only a missing target counts as free. Any other failure, a link at the target name
      // included, stops the rename before anything has changed.
      if (!existing && existing.error().code != ERROR_FILE_NOT_FOUND) return existing.error();
    }
    return win32::renameByHandle(file.get(), target);
  }

  bool exists(std::string_view name) override {
    // A name that is not a valid single entry gives false, the same as a missing one.
    auto path = singleEntryOf(folder_, name);
    // The attributes of the entry itself: a final link is not followed.
    return path && ::GetFileAttributesW(path->c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  bool removed() override { return win32::heldFolderRemoved(folder_); }

  Result<FolderTrust> trust() override { return win32::heldFolderTrust(folder_); }

  // Past its name checks the helper closes the held handle, even if the rename then fails, so
  // trust() has no open folder to ask afterwards.
  Status renameAside(std::string_view name) override {
    return win32::renameHeldFolderAside(folder_, name);
  }

 private:
  win32::HeldFolder folder_;  // changed only by renameAside, which lets go of it
};

// The explicit access of the service's own folders (folder_trust.h), as SDDL: a protected DACL;
// SYSTEM and Administrators full control; Users read and execute, and add file / add subfolder
// (0x6) on the folder alone; CREATOR OWNER full control, inherit-only. In the folder of sessions
// Users' read and execute applies to that folder only.
std::wstring ownFolderSddl(OwnFolderKind kind) {
  const std::wstring usersRead =
      kind == OwnFolderKind::Data ? L"(A;OICI;0x1200a9;;;BU)" : L"(A;;0x1200a9;;;BU)";
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" + usersRead + L"(A;;0x6;;;BU)(A;OICIIO;FA;;;CO)";
}

class Win32FileSystem final : public FileSystem {
 public:
  std::string join(std::string_view dir, std::string_view name) const override {
    return joinPath(dir, name);
  }

  Status createDirectories(const std::string& dir) override {
    TAVRUNE_ASSIGN_OR_RETURN(auto wide, win32::toWide(dir));
    if (wide.empty()) return osError(ERROR_PATH_NOT_FOUND);

    // Walk up to the nearest existing directory, then create the missing ones downwards.
    std::vector<std::wstring> missing;
    // For "C:\a\b\c" where only "C:\a" exists, the list becomes "C:\a\b\c", "C:\a\b"; the second
    // loop runs it backwards so that each parent exists before its child.
    for (std::wstring current = trimSeparators(std::move(wide)); !current.empty();
         current = parentOf(current)) {
      const DWORD attributes = ::GetFileAttributesW(current.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return osError(ERROR_DIRECTORY);
        break;
      }
      const DWORD error = ::GetLastError();
      // Any other error, such as denied access, does not tell whether the directory exists, so
      // nothing is created on a guess.
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return osError(error);
      // At a missing drive parentOf("C:\") returns "C:\" again; without this stop the walk would
      // go on adding it for ever.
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

  // Parents are created with default security; only the last folder gets the descriptor, and only
  // when this call creates it. A directory already there counts as success and keeps its own
  // access list.
  Status createOwnDirectory(const std::string& dir, OwnFolderKind kind) override {
    TAVRUNE_ASSIGN_OR_RETURN(auto wide, win32::toWide(dir));
    wide = trimSeparators(std::move(wide));
    if (const std::wstring parent = parentOf(wide); !parent.empty()) {
      TAVRUNE_ASSIGN_OR_RETURN(const auto parentText, win32::toUtf8(parent));
      TAVRUNE_TRY(createDirectories(parentText));
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            ownFolderSddl(kind).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return lastError();
    }
    // The conversion allocates the descriptor with LocalAlloc. It has to live until
    // CreateDirectoryW has returned, and is freed on every return after this line.
    const std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
    SECURITY_ATTRIBUTES attributes{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), descriptor,
                                   FALSE};
    if (::CreateDirectoryW(wide.c_str(), &attributes)) return {};
    // Saved before the attribute query below, which may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    const DWORD existing = ::GetFileAttributesW(wide.c_str());
    if (error == ERROR_ALREADY_EXISTS && existing != INVALID_FILE_ATTRIBUTES &&
        (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return {};
    }
    return osError(error);
  }

  Result<std::unique_ptr<HeldDirectory>> openDirectory(const std::string& dir) override {
    TAVRUNE_ASSIGN_OR_RETURN(auto folder, win32::openHeldFolder(dir));
    return std::unique_ptr<HeldDirectory>(std::make_unique<Win32HeldDirectory>(std::move(folder)));
  }

  Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto wide, win32::toWide(path));
    // Unlike the entries of a held directory, a link at the end of this path is followed, and no
    // plain-file check is made.
    UniqueFileHandle file(::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return lastError();
    return std::unique_ptr<ReadFile>(std::make_unique<Win32ReadFile>(std::move(file)));
  }
};

}  // namespace

// The one code covers more than links: checkPlainFile also gives it for directories, devices,
// pipes and files whose link count is not 1.
bool isNotAPlainFile(const Error& error) {
  return error.code == win32::kErrorStoppedOnSymlink;
}

FileSystem& localFileSystem() {
  static NoDestructor<Win32FileSystem> fs;
  return *fs;
}

}  // namespace tavrune::platform
