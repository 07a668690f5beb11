#include "platform/posix/pseudo_file_system.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/posix/errno_error.h"
#include "platform/posix/unique_fd.h"

namespace tavrune::platform::posix {
namespace {

// Not in every <linux/magic.h>.
constexpr std::uint64_t kFuseMagic = 0x65735546;
constexpr std::uint64_t kBinfmtMiscMagic = 0x42494e4d;
constexpr std::uint64_t kConfigfsMagic = 0x62656570;

constexpr std::array<std::uint64_t, 14> kPseudoTypes = {
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC,    TRACEFS_MAGIC,  SECURITYFS_MAGIC,
    CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,     PSTOREFS_MAGIC, EFIVARFS_MAGIC,
    DEVPTS_SUPER_MAGIC, kFuseMagic,          kBinfmtMiscMagic, kConfigfsMagic,
};

}  // namespace

Result<bool> onPseudoFileSystem(int file) {
  struct statfs fs {};
  if (::fstatfs(file, &fs) != 0) return lastError();
  const auto type = static_cast<std::uint64_t>(fs.f_type);
  if (std::find(kPseudoTypes.begin(), kPseudoTypes.end(), type) != kPseudoTypes.end()) return true;
  struct stat held {};
  if (::fstat(file, &held) != 0) return lastError();
  // The mount of /dev (devtmpfs) tells itself apart from other tmpfs mounts only by being there.
  const UniqueFd dev(::open("/dev", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat devStat {};
  return dev.valid() && ::fstat(dev.get(), &devStat) == 0 && devStat.st_dev == held.st_dev;
}

}  // namespace tavrune::platform::posix
