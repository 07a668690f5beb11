#include "platform/shared_files.h"
#include "platform/no_destructor.h"
#include "platform/path_join.h"

#include <windows.h>

#include <string_view>
#include <utility>

#include "platform/os_error.h"
#include "platform/real_services.h"
#include "platform/win32/held_folder.h"
#include "platform/win32/last_error.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace tavrune::platform {
namespace {

using win32::UniqueFileHandle;

// Sharing everything keeps these opens from refusing other processes that read, write or delete
// the same entry.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ERROR_FILE_TOO_LARGE and ERROR_DIRECTORY_NOT_SUPPORTED (the latter missing from MinGW's
// headers).
constexpr DWORD kErrorFileTooLarge = 223;
constexpr DWORD kErrorDirectoryNotSupported = 336;

class Win32SharedDirectory final : public SharedDirectory {
 public:
  explicit Win32SharedDirectory(win32::HeldFolder folder) : folder_(std::move(folder)) {}

  // Every failure, from a bad name to a missing entry, gives false; the caller cannot tell them
  // apart.
  bool attributesReadable(std::string_view relative) override {
    const auto path = win32::entryPathOf(folder_, relative);
    if (!path) return false;
    // No data access: this open does not conflict with the holder's share mode.
    const auto entry = win32::openEntryAsItself(*path, FILE_READ_ATTRIBUTES, kShareAll,
                                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!entry) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(entry->get(), &info) != 0;
  }

  // Probes whether another process has the file open. Both handles are closed on return, so Opened
  // describes only that moment and reserves nothing for the caller.
  Result<ExclusiveOpen> openExclusive(std::string_view relative) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto path, win32::entryPathOf(folder_, relative));
    {
      // The entry itself first, for no data access, which no share mode refuses: under Wine a
      // Unix symbolic link is followed, and the sharing violation below must be the entry's own.
      TAVRUNE_ASSIGN_OR_RETURN(
          const auto entry,
          win32::openEntryAsItself(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING));
      TAVRUNE_TRY(win32::checkPlainFile(entry.get()));
    }
    // Share mode 0 makes this open fail while any other handle with read, write or delete access
    // exists.
    const auto file =
        win32::openEntryAsItself(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    if (!file) {
      if (file.error().code == ERROR_SHARING_VIOLATION) return ExclusiveOpen::SharingViolation;
      return file.error();
    }
    // Checked again because the name may have come to stand for another entry between the two
    // opens.
    TAVRUNE_TRY(win32::checkPlainFile(file->get()));
    return ExclusiveOpen::Opened;
  }

  // Gives the whole content or an error, never a shortened text.
  Result<std::string> readAll(std::string_view relative, std::size_t limit) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto path, win32::entryPathOf(folder_, relative));
    TAVRUNE_ASSIGN_OR_RETURN(
        const auto file, win32::openEntryAsItself(path, GENERIC_READ, kShareAll, OPEN_EXISTING));
    // A pipe or device behind the name could keep a read waiting for ever.
    TAVRUNE_TRY(win32::checkPlainFile(file.get()));
    std::string out;
    char chunk[4096];
    for (;;) {
      DWORD read = 0;
      if (!::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr)) return lastError();
      if (read == 0) return out;
      // Tested before appending, so the result never grows past the limit. With a limit of 5000, a
      // first read of 4096 bytes leaves room for 904 more; a content of exactly 5000 passes and
      // one of 5001 fails.
      if (out.size() + read > limit) return osError(kErrorFileTooLarge);
      out.append(chunk, read);
    }
  }

  // Removes a file or a link, including a link to a directory, but refuses a real directory. The
  // entry is inspected and deleted through one handle, so a rename in between cannot turn the
  // deletion onto something else.
  Status removeEntryNoFollow(std::string_view name) override {
    // Only a direct child may be named, not a path through subfolders.
    if (name.find('/') != std::string_view::npos) return osError(ERROR_INVALID_NAME);
    TAVRUNE_ASSIGN_OR_RETURN(const auto path, win32::entryPathOf(folder_, name));
    TAVRUNE_ASSIGN_OR_RETURN(
        const auto entry, win32::openEntryAsItself(path, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(entry.get(), &info)) return lastError();
    const bool isLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!isLink && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return osError(kErrorDirectoryNotSupported);
    }
    return win32::deleteByHandle(entry.get());
  }

  bool removed() override { return win32::heldFolderRemoved(folder_); }

  Result<FolderTrust> trust() override { return win32::heldFolderTrust(folder_); }

  Result<bool> ownedBy(std::string_view relative, std::string_view sid) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto path, win32::entryPathOf(folder_, relative));
    TAVRUNE_ASSIGN_OR_RETURN(
        const auto entry,
        win32::openEntryAsItself(path, READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(entry.get(), &info)) return lastError();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return false;
    }
    return win32::ownedByAccountOrTrusted(entry.get(), sid);
  }

 private:
  const win32::HeldFolder folder_;
};

class Win32SharedFiles final : public SharedFiles {
 public:
  std::string join(std::string_view dir, std::string_view name) const override {
    return joinPath(dir, name);
  }

  Result<std::unique_ptr<SharedDirectory>> openDirectory(const std::string& dir) override {
    TAVRUNE_ASSIGN_OR_RETURN(auto folder, win32::openHeldFolder(dir));
    return std::unique_ptr<SharedDirectory>(
        std::make_unique<Win32SharedDirectory>(std::move(folder)));
  }
};

}  // namespace

SharedFiles& systemSharedFiles() {
  // Built on the first call and shared by all callers; it has no state of its own.
  static NoDestructor<Win32SharedFiles> files;
  return *files;
}

}  // namespace tavrune::platform
