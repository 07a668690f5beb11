#pragma once
// Processes as the service's logic sees them: opening a process by id, its creation time and
// image path, waiting, termination, and creating the core from an executable held open since
// its admission.
//
// Platform differences:
// - Windows: a process is a HANDLE from OpenProcess (or CreateProcessW); `wait` is
//   WaitForSingleObject; `terminate` is TerminateProcess with exit code 1; the creation time is
//   GetProcessTimes' first value; the image path is QueryFullProcessImageNameW (flags 0, 32768
//   units), refused when it is not valid UTF-16.
// - Linux: a process is a pidfd, so a process is never confused with a later one that reuses its
//   id. The creation time is the start time from /proc/{pid}/stat, turned with the boot time into
//   100-ns units since 1601-01-01; the image path is /proc/{pid}/exe (refused when not valid
//   UTF-8); `wait` polls the pidfd; `terminate` sends SIGKILL. The access mask is not enforced
//   (a pidfd carries every right the caller has). Only the Process that `spawn` returned reaps
//   its child; exit statuses belong to the parent, so `poll` of an ended process that `open`
//   returned reports the code 0. The service must therefore neither ignore SIGCHLD nor wait for
//   children it did not name.
//
// Thread safety: `ProcessServices` may be used from any thread; one `Process` from one thread at
// a time.
//
// Misuse: naming a process by its id once it is open (ids are reused: keep the `Process`);
// starting a core from a file opened after it was checked instead of the `HeldExecutable`.
//
// Example:
//
//   TAVRUNE_ASSIGN_OR_RETURN(auto held, processes.holdExecutable(path));  // before the digest
//   // ... the digest of what `held` reads is the admitted one ...
//   TAVRUNE_ASSIGN_OR_RETURN(SpawnedProcess core, processes.spawn(*held, path, arg));

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/files.h"
#include "platform/result.h"

namespace tavrune::platform {

// Access rights asked of OpenProcess, with their Windows values.
enum class ProcessAccess : std::uint32_t {
  Terminate = 0x0001,
  QueryLimitedInformation = 0x1000,
  Synchronize = 0x00100000,
};
[[nodiscard]] constexpr ProcessAccess operator|(ProcessAccess a, ProcessAccess b) {
  return static_cast<ProcessAccess>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
[[nodiscard]] constexpr bool hasAccess(ProcessAccess set, ProcessAccess right) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(right)) != 0;
}

// The result of a status poll of a process.
struct ProcessExited {
  // Windows: the exit code. Linux: the exit status, or 128 + the signal that ended it.
  std::uint32_t code = 0;
  friend bool operator==(ProcessExited, ProcessExited) = default;
};
struct ProcessRunning {
  friend bool operator==(ProcessRunning, ProcessRunning) = default;
};
using ProcessState = std::variant<ProcessExited, ProcessRunning>;

// An open process. Closing it (destruction) never ends the process.
class Process {
 public:
  virtual ~Process() = default;

  [[nodiscard]] virtual std::uint32_t pid() const = 0;
  // 100-ns units since 1601-01-01 UTC, as GetProcessTimes reports the creation time.
  [[nodiscard]] virtual Result<std::uint64_t> creationTime() = 0;
  [[nodiscard]] virtual Result<std::string> imagePath() = 0;
  // Waits at most `timeout` (capped by the platform at 4294967295 ms); true when it ended.
  [[nodiscard]] virtual Result<bool> wait(std::chrono::milliseconds timeout) = 0;
  // Waits without a time limit.
  [[nodiscard]] virtual Status waitForever() = 0;
  // Exited (with its code) or still running; a zero-time wait and, once ended, its exit code.
  [[nodiscard]] virtual Result<ProcessState> poll() = 0;
  [[nodiscard]] virtual Status terminate() = 0;
};

// What a held file looks like at one moment (HeldExecutable::stamp). The times are in the
// platform's own units (Linux: nanoseconds since 1970; Windows: 100-ns units since 1601), to be
// compared only with one another.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t lastWrite = 0;
  std::int64_t change = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// An executable held open for reading, with other openers allowed to read only, from before its
// digest is computed until the process made from it has been created: the file cannot be changed,
// renamed or replaced in between (Windows: no FILE_SHARE_WRITE or FILE_SHARE_DELETE), or what
// runs is the very file that was read (Linux: the process is executed from the descriptor).
// Only a regular file on a disk is held: a pipe, a FIFO or a device is refused (Windows:
// ERROR_ACCESS_DENIED, and the open that finds a pipe lets its server only identify the service,
// never act as it: SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION; Linux: EACCES, opened
// without waiting for a FIFO's writer).
//
// The location. `holdExecutable` opens the file only once its location has been judged safe,
// walking the path from its root down and opening each folder as itself before it goes into it,
// and refuses the file with an `untrustedLocationError` naming the place when:
// - the path is not one of the machine's own (Windows: anything but "X:\..." on a fixed drive,
//   so UNC, device, GLOBALROOT, relative, mapped network, removable and optical paths; Linux: a
//   relative path): the place is the path as given, and nothing at all is opened;
// - a folder on the path, or the file itself, can be changed by others than the trusted accounts,
//   or is a link: the place is that folder (or the file), and nothing below it is opened.
// Windows: the path is normalised once as text (GetFullPathNameW), every component is opened as
// itself (FILE_FLAG_OPEN_REPARSE_POINT) and a reparse point is refused; the trusted accounts are
// LocalSystem, Administrators, TrustedInstaller and the service's own account, and the rule
// judges each component by what it is to the core (win32::securityLetsOthersChange: a folder
// above may let others add names but not displace them, the core's own folder lets them add
// nothing, the file may not be written). Linux: ".", ".." and empty components are resolved as
// text, every component is opened relative to the folder above with O_PATH | O_NOFOLLOW from "/"
// and a symbolic link is refused; the folders and the file are owned by root or the service's
// user and writable by neither group nor others, except a sticky folder whose next component is
// itself owned by root or the service's user; the file is opened last, relative to its folder.
class HeldExecutable : public ReadFile {
 public:
  // Another reader of the held file, reading it from its start with a position of its own; it
  // reads the held file however long it lives (also after the held executable is gone) and
  // whatever the path names by then.
  [[nodiscard]] virtual Result<std::unique_ptr<ReadFile>> reopenForReading() = 0;
  // Names the held file: two held executables of the same file have the same key, of different
  // files different keys.
  [[nodiscard]] virtual Result<std::string> fileKey() = 0;
  // The held file's canonical path, asked of the held handle itself (GetFinalPathNameByHandleW;
  // Linux: the descriptor's entry in /proc/self/fd): the path of the file that was read, whatever
  // the path it was opened by names by now.
  [[nodiscard]] virtual Result<std::string> finalPath() = 0;
  // Whether any ordinary user may read the held file (Windows: its DACL has an allow ACE for read
  // data to Everyone, Users, Authenticated Users or INTERACTIVE, or it has no DACL; Linux: it is
  // readable by others, and every folder of its final path, walked from the root without following
  // links, is searchable by others): what the service may tell a caller about a file it read with
  // its own rights.
  [[nodiscard]] virtual Result<bool> readableByEveryone() = 0;
  // What the held file looks like now, read through the held handle: its size and its last-write
  // and change times (Linux: fstat's st_size, st_mtim and st_ctim; Windows:
  // GetFileInformationByHandleEx, FileStandardInfo's EndOfFile and FileBasicInfo's LastWriteTime
  // and ChangeTime). A file whose stamp and key are the same as before has not been written,
  // truncated or had its attributes changed in between, as far as the file system's time
  // resolution shows.
  [[nodiscard]] virtual Result<FileStamp> stamp() = 0;
  // Whether the held file's contents are made up by the kernel rather than stored (Linux: the
  // file system type of the held descriptor, fstatfs, is proc, sysfs, a kernel interface such as
  // debugfs or cgroup, devpts or FUSE, or the file lies on the mount of /dev; Windows: never, as a
  // pipe or device is never held): such a file is never hashed for a caller, as reading it may
  // block, or tell what its caller may not know.
  [[nodiscard]] virtual Result<bool> onPseudoFileSystem() = 0;
};

// A started core: the process, and the read end of the pipe that is its standard error.
struct SpawnedProcess {
  std::unique_ptr<Process> process;
  std::unique_ptr<ReadFile> standardError;
};

class ProcessServices {
 public:
  virtual ~ProcessServices() = default;

  [[nodiscard]] virtual Result<std::unique_ptr<Process>> open(std::uint32_t pid,
                                                              ProcessAccess access) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<HeldExecutable>> holdExecutable(
      const std::string& path) = 0;
  // Starts `executable` (opened from `path`) with exactly one argument, `arg`. The process is
  // made from the held file and from nothing else: Linux executes the held descriptor; Windows
  // names the program by the held handle's final path, creates it suspended and resumes it only
  // once its image is seen to be the held file (the same volume serial number and 128-bit file
  // id), and otherwise ends it and fails with "the started program is not the file that was
  // checked". `path` is the program's name in its command line. The child's standard input and
  // output are the service's own; its standard error is a new pipe. It inherits no other handle or
  // descriptor of the service. A NUL in path or arg is refused.
  //
  // The child works in the held file's own folder (the folder of its final path, never of `path`)
  // and gets the service's environment with PATH limited to the system's folders and that folder
  // (child_environment.h); a folder whose name holds PATH's separator is refused with
  // kSeparatorInFolderText. Windows: the current directory of CreateProcessW is that folder,
  // CREATE_NO_WINDOW gives a console core a console without a window (whose handles the system
  // may put in place of a standard handle the service does not have: Wine does), and the
  // image-load mitigation policy is set where the system knows it (win32/core_start.h).
  // Linux: the child enters the folder by a descriptor that is checked to hold the held file under
  // its name (posix/core_folder.h); when the held file has no name there any more (removed or
  // renamed meanwhile), it works in "/" and PATH names the system's folders only.
  [[nodiscard]] virtual Result<SpawnedProcess> spawn(HeldExecutable& executable,
                                                     const std::string& path,
                                                     const std::string& arg) = 0;
  // The canonical path of the file `path` names (GetFinalPathNameByHandleW; realpath on Linux).
  // Windows: a path that is not "X:\\..." on a fixed drive is refused with an
  // `untrustedLocationError` before anything is opened.
  [[nodiscard]] virtual Result<std::string> finalPath(const std::string& path) = 0;
};

// The error text of a Windows spawn whose new process is not made from the held file.
inline constexpr std::string_view kNotTheCheckedFileText =
    "the started program is not the file that was checked";

// Whether a failed `open` means that there is no such process (ERROR_INVALID_PARAMETER on
// Windows, ESRCH on Linux), and whether a failure is a refused access right.
[[nodiscard]] bool isNoSuchProcess(const Error& error);
[[nodiscard]] bool isAccessDenied(const Error& error);

// The refusal of a file by its location (see HeldExecutable): `place` is what it names. And the
// place such a refusal names, nothing for any other failure.
[[nodiscard]] Error untrustedLocationError(std::string place);
[[nodiscard]] std::optional<std::string> untrustedFolderOf(const Error& error);

}  // namespace tavrune::platform
