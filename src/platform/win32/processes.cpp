#include "platform/processes.h"

#include <windows.h>

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/no_destructor.h"
#include "platform/os_error.h"
#include "platform/real_services.h"
#include "platform/win32/core_start.h"
#include "platform/win32/final_path.h"
#include "platform/win32/handle_readers.h"
#include "platform/win32/inherited_handles.h"
#include "platform/win32/last_error.h"
#include "platform/win32/process_handles.h"
#include "platform/win32/trusted_location.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32_process.h"
#include "platform/windows_command_line.h"

namespace tavrune::platform {
namespace {

using win32::UniqueFileHandle;
using win32::UniqueHandle;

constexpr std::string_view kNulInPathText = "invalid input: the path contains a NUL character";
// How long a refused new process is given to be gone before the refusal is answered.
constexpr DWORD kEndWaitMs = 5000;

// A path for CreateFileW; a NUL would silently cut it short, so it is refused.
Result<std::wstring> widePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return plainError(kNulInPathText);
  return win32::toWide(path);
}

// A caller's path as the local path it names ("X:\\..." on a fixed drive, normalised once);
// anything else is refused by its location, the path named as given, before anything is opened.
Result<std::wstring> localPath(const std::string& path) {
  TAVRUNE_ASSIGN_OR_RETURN(const auto wide, widePath(path));
  auto local = win32::localFixedPath(wide);
  if (!local) return untrustedLocationError(path);
  return std::move(*local);
}

// The standard error pipe: the read end stays with the service and is not inheritable; the write
// end is made inheritable for the child alone to receive it through the handle list.
struct StandardErrorPipe {
  UniqueHandle read;
  UniqueHandle write;
};

Result<StandardErrorPipe> standardErrorPipe() {
  StandardErrorPipe pipe;
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return lastError();
  pipe.read.reset(read);
  pipe.write.reset(write);
  if (!::SetHandleInformation(pipe.write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return lastError();
  }
  return pipe;
}

// Whether the image of `process` (created suspended, so that it has not run) is the held file:
// the image's path, as the system keeps it, opened without following a link in its last
// component, is the same file as the held one (fileKeyOf: volume serial number and 128-bit file
// id). Anything that cannot be confirmed is a difference.
bool isImageOf(HANDLE process, HANDLE held) {
  const auto image = win32::imagePathOf(process);
  if (!image) return false;
  UniqueFileHandle file(::CreateFileW(
      image->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return false;
  const auto imageKey = win32::fileKeyOf(file.get());
  const auto heldKey = win32::fileKeyOf(held);
  return imageKey && heldKey && *imageKey == *heldKey;
}

class Win32ProcessServices final : public ProcessServices {
 public:
  Result<std::unique_ptr<Process>> open(std::uint32_t pid, ProcessAccess access) override {
    const HANDLE process = ::OpenProcess(static_cast<DWORD>(access), FALSE, pid);
    if (process == nullptr) return lastError();
    return std::unique_ptr<Process>(
        std::make_unique<win32::Win32Process>(win32::ProcessHandles(process), pid));
  }

  Result<std::unique_ptr<HeldExecutable>> holdExecutable(const std::string& path) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto local, localPath(path));
    // The folders are judged before the walk goes into them and the file is opened last: a link
    // a user planted is never followed. The file's open lets a pipe's server (were it one) only
    // identify the service, and only a file on a disk is an executable.
    const std::string serviceSid = win32::processUserSid();
    const PSID service = win32::asServiceSid(serviceSid);
    auto walked = win32::walkToFile(local, &win32::openComponent, service);
    if (auto* place = std::get_if<win32::UntrustedPlace>(&walked)) {
      return untrustedLocationError(win32::toUtf8Lossy(place->place));
    }
    if (auto* error = std::get_if<Error>(&walked)) return std::move(*error);
    return std::unique_ptr<HeldExecutable>(std::make_unique<win32::Win32HeldExecutable>(
        std::move(std::get<win32::Component>(walked).handle)));
  }

  // `executable` only has to stay open until the new process has been checked and resumed,
  // which the caller's ownership guarantees.
  Result<SpawnedProcess> spawn(HeldExecutable& executable, const std::string& path,
                               const std::string& arg) override {
    auto* held = dynamic_cast<win32::Win32HeldExecutable*>(&executable);
    if (held == nullptr) return osError(ERROR_INVALID_PARAMETER);
    TAVRUNE_ASSIGN_OR_RETURN(const auto line, windowsCommandLine(path, arg));
    // The program is named by what the held handle is open on, never by the path text again: a
    // link in the path may name another file by now.
    TAVRUNE_ASSIGN_OR_RETURN(const auto application, win32::finalPathOf(held->handle()));
    TAVRUNE_ASSIGN_OR_RETURN(auto commandLine, win32::toWide(line));
    // The core works in its own folder and finds programs only in the system's folders and its own.
    TAVRUNE_ASSIGN_OR_RETURN(const auto folder, win32::coreFolderOf(application));
    TAVRUNE_ASSIGN_OR_RETURN(auto environment, win32::coreEnvironmentBlock(folder));

    TAVRUNE_ASSIGN_OR_RETURN(auto pipe, standardErrorPipe());
    TAVRUNE_ASSIGN_OR_RETURN(const auto standard, win32::ChildStandardHandles::ofThisProcess());
    std::vector<HANDLE> inherited = standard.listed();
    inherited.push_back(pipe.write.get());
    TAVRUNE_ASSIGN_OR_RETURN(
        const auto attributes,
        win32::ChildAttributeList::create(std::move(inherited), win32::coreImageLoadPolicy()));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = standard.input();
    startup.StartupInfo.hStdOutput = standard.output();
    startup.StartupInfo.hStdError = pipe.write.get();
    startup.lpAttributeList = attributes.get();

    PROCESS_INFORMATION created{};
    // CreateProcessW may write into the command line buffer, which std::wstring allows. A console
    // core gets a console without a window (none appears in the service's session).
    if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                              CREATE_SUSPENDED | CREATE_NO_WINDOW,
                          environment.data(), folder.c_str(), &startup.StartupInfo, &created)) {
      return lastError();
    }
    win32::ProcessHandles handles(created);
    // A process that must not run is ended before it ever has, and the failure answered.
    const auto refuse = [&handles](Error error) {
      (void)::TerminateProcess(handles.process(), 1);
      (void)::WaitForSingleObject(handles.process(), kEndWaitMs);
      return error;
    };
    if (!isImageOf(handles.process(), held->handle())) {
      return refuse(plainError(kNotTheCheckedFileText));
    }
    if (::ResumeThread(created.hThread) == static_cast<DWORD>(-1)) return refuse(lastError());
    const auto pid = static_cast<std::uint32_t>(::GetProcessId(handles.process()));
    // The child has its own copy of the write end; with the service's closed, the read end sees
    // the end of the stream once the child's copies are gone.
    pipe.write.reset();

    SpawnedProcess spawned;
    spawned.process = std::make_unique<win32::Win32Process>(std::move(handles), pid);
    spawned.standardError = std::make_unique<win32::Win32PipeReader>(std::move(pipe.read));
    return spawned;
  }

  Result<std::string> finalPath(const std::string& path) override {
    TAVRUNE_ASSIGN_OR_RETURN(const auto wide, localPath(path));
    // No access asked and every sharing allowed: the file is only named, never read.
    UniqueFileHandle file(::CreateFileW(
        wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        nullptr));
    if (!file) return lastError();
    TAVRUNE_ASSIGN_OR_RETURN(const auto final, win32::finalPathOf(file.get()));
    return win32::toUtf8(final);
  }
};

}  // namespace

bool isNoSuchProcess(const Error& error) {
  return error.code == ERROR_INVALID_PARAMETER;
}

bool isAccessDenied(const Error& error) {
  return error.code == ERROR_ACCESS_DENIED;
}

ProcessServices& systemProcesses() {
  static NoDestructor<Win32ProcessServices> services;
  return *services;
}

}  // namespace tavrune::platform
