#pragma once
// Whether an open file's contents are made up by the kernel rather than stored on a disk.
//
// `onPseudoFileSystem(file)`: true when the file system of the open file `file` (fstatfs) is
// proc, sysfs, a kernel interface (debugfs, tracefs, securityfs, configfs, cgroup and cgroup2,
// bpf, pstore, efivarfs, binfmt_misc), devpts or FUSE, or when the file lies on the mount of
// /dev (devtmpfs reports itself as tmpfs); the error when `file` cannot be examined.
//
// Thread safety: keeps no state; errno is the only thing it touches.

#include "platform/result.h"

namespace tavrune::platform::posix {

[[nodiscard]] Result<bool> onPseudoFileSystem(int file);

}  // namespace tavrune::platform::posix
