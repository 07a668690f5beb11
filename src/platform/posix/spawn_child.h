#pragma once
// Starting a program from an open descriptor: a child that shares the caller's memory until it
// execs (clone with CLONE_VM and CLONE_VFORK, as posix_spawn starts one), then
// execveat(fd, "", AT_EMPTY_PATH) in the child, so that what runs is the very file behind the
// descriptor whatever has happened to its path since it was opened. Unlike a fork, the start
// copies nothing of the caller's memory and leaves its pages as they were.
//
// The child gets argv = {path, arg} exactly and the environment `environment` (prepared by the
// caller, since the child may not allocate; it only reads it). Its working folder is the folder
// `workingFolder` is open on (entered with fchdir, so no path is resolved again; an O_PATH
// descriptor will do), or "/" when `workingFolder` is -1. Its standard input and output are the
// caller's (even where the caller marked them close-on-exec), its standard error is
// `standardError`, and every other descriptor is closed at exec (marked close-on-exec in the
// child first, because not every library opens descriptors with O_CLOEXEC). The child starts with
// every signal at its default disposition and none blocked.
//
// What a start costs does not grow with the descriptors the caller holds: the child shares the
// caller's descriptor table and takes a copy of only its lowest few (close_range with
// CLOSE_RANGE_UNSHARE), after the descriptors it needs were moved there, into slots the process
// keeps for it (see reserveSpawnSlots). Kernels before 5.9 copy the whole table; where a filter of
// system calls refuses that too, the start is made again, and every later one made, with the
// whole table copied as a fork would.
//
// The program must be a binary the kernel loads itself: an interpreted script (#!) fails with
// ENOENT, because its interpreter cannot reopen a close-on-exec descriptor.
//
// The caller reaps the child. Until it does, nothing else in the process may reap it: the
// process must not set SIGCHLD to SIG_IGN (or SA_NOCLDWAIT) nor wait for any child.
//
// Thread safety: may be called from several threads at once (the starts take turns); the calling
// thread waits until the child has exec'd or ended, and until then the child makes only system
// calls.

#include <sys/types.h>

#include <string>

#include "platform/posix/unique_fd.h"
#include "platform/result.h"

namespace tavrune::platform::posix {

// `fd` itself when it is above 2, else a close-on-exec duplicate above 2 (and `fd` closed), so
// that a descriptor of the service never lands on a standard stream of a child when the service
// runs with some of 0, 1 and 2 closed.
[[nodiscard]] Result<UniqueFd> aboveStandardStreams(UniqueFd fd);

// Whether this build forks the child instead: ThreadSanitizer takes any clone for a fork and runs
// its fork handling in the child, where, with the memory shared, it would change the parent's
// sanitizer state. The child does the same either way.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kChildIsForked = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kChildIsForked = true;
#else
inline constexpr bool kChildIsForked = false;
#endif
#else
inline constexpr bool kChildIsForked = false;
#endif

// Opens the process's spawn slots (five descriptors on /dev/null) unless they are open already.
// Called as early as the process can, so that they are among its lowest descriptors: a child
// copies every descriptor up to the highest of them. The first start opens them otherwise.
void reserveSpawnSlots();

// Starts the child and executes; returns the child's pid once the exec has succeeded. A failed exec
// is returned as its errno (EACCES for a file without execute permission, for example), with the
// child already reaped; so is a failed change of folder. `executable`, `standardError` and
// `workingFolder` (unless -1) must be above 2.
[[nodiscard]] Result<pid_t> spawnChild(int executable, const std::string& path,
                                       const std::string& arg, int standardError, int workingFolder,
                                       char* const* environment);

}  // namespace tavrune::platform::posix
