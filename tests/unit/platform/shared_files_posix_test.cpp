// The Linux shared-file operations on real files, relative to the held data directory: the lock
// probe against a held advisory lock, reading with a limit, deleting without following links, and
// links, FIFOs and hard links planted in place of the files or of the directories on the way.
#include "platform/shared_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "platform/posix/unique_fd.h"
#include "platform/system.h"

namespace tavrune::platform {
namespace {

namespace fs = std::filesystem;

class SharedFilesPosix : public ::testing::Test {
 protected:
  SharedFilesPosix() {
    std::random_device random;
    // The random suffix keeps test processes that run at the same time out of each other's trees.
    base_ = fs::temp_directory_path() / ("tavrune-shared-files-" + std::to_string(random()));
    fs::create_directories(base_ / "Tavrune");
    write("victim/secret.txt", "precious");
  }
  ~SharedFilesPosix() override {
    // The overload with an error code does not throw for a file system error, which would end the
    // program from inside a destructor.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  std::string path(const std::string& name) const { return (base_ / name).string(); }
  void write(const std::string& name, const std::string& contents) const {
    fs::create_directories((base_ / name).parent_path());
    std::ofstream(base_ / name, std::ios::binary) << contents;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The data directory base/Tavrune, held.
  std::unique_ptr<SharedDirectory> held() const {
    auto dir = realSystem().sharedFiles.openDirectory(path("Tavrune"));
    EXPECT_TRUE(dir.ok()) << (dir.ok() ? "" : dir.error().text);
    return dir.ok() ? std::move(dir).value() : nullptr;
  }
  std::string secret() const { return read(base_ / "victim/secret.txt"); }

  fs::path base_;
};

TEST_F(SharedFilesPosix, ExclusiveOpenSeesAnotherHolderOfTheLock) {
  write("Tavrune/sessions/S-1/app_alive.lock", "");
  const auto dir = held();
  ASSERT_TRUE(dir);
  const std::string lock = "sessions/S-1/app_alive.lock";
  ASSERT_TRUE(dir->attributesReadable(lock));
  EXPECT_EQ(dir->openExclusive(lock).value(), ExclusiveOpen::Opened);
  // Once more: the probe's own open was closed again.
  EXPECT_EQ(dir->openExclusive(lock).value(), ExclusiveOpen::Opened);

  // A shared holder must block the probe as well, which holds only if the probe asks for an
  // exclusive lock.
  for (const int mode : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(mode == LOCK_EX ? "exclusive holder" : "shared holder");
    // flock locks belong to the open file description, not to the process, so a second open within
    // this test conflicts just as another process would.
    posix::UniqueFd holder(
        ::open(path("Tavrune/sessions/S-1/app_alive.lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(::flock(holder.get(), mode), 0);
    EXPECT_TRUE(dir->attributesReadable(lock));
    EXPECT_EQ(dir->openExclusive(lock).value(), ExclusiveOpen::SharingViolation);
    // Closing the holder's only descriptor releases its lock, so the next probe succeeds.
    holder.reset();
    EXPECT_EQ(dir->openExclusive(lock).value(), ExclusiveOpen::Opened);
  }
}

TEST_F(SharedFilesPosix, ExclusiveOpenFailuresAreErrors) {
  const auto dir = held();
  ASSERT_TRUE(dir);
  EXPECT_FALSE(dir->attributesReadable("missing.lock"));
  EXPECT_EQ(dir->openExclusive("missing.lock").error().code, ENOENT);

  fs::create_directories(base_ / "Tavrune/a-directory");
  // Readable attributes say that an entry exists, not that it can be opened as a file: the
  // directory passes here and fails below with EISDIR.
  EXPECT_TRUE(dir->attributesReadable("a-directory"));
  EXPECT_EQ(dir->openExclusive("a-directory").error().code, EISDIR);
}

// Whatever is planted in place of the lock or the marker is never opened for what it leads to:
// a FIFO that no one writes does not stall the probe or the read, and a link's target is neither
// locked nor read.
TEST_F(SharedFilesPosix, APlantedLinkFifoOrHardLinkIsRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& victim, const fs::path& at);
  };
  // Each plant runs twice per case, once for the lock and once for the marker. The last one
  // therefore accepts a FIFO that its first run already made, as a second mkfifo would fail with
  // EEXIST.
  const Case cases[] = {
      {"symbolic link", [](const fs::path& v, const fs::path& at) { fs::create_symlink(v, at); }},
      {"hard link", [](const fs::path& v, const fs::path& at) { fs::create_hard_link(v, at); }},
      {"FIFO",
       [](const fs::path&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link to a FIFO",
       [](const fs::path& v, const fs::path& at) {
         const fs::path fifo = v.parent_path() / "fifo";
         ASSERT_TRUE(fs::exists(fifo) || ::mkfifo(fifo.c_str(), 0600) == 0);
         fs::create_symlink(fifo, at);
       }},
  };
  const auto dir = held();
  ASSERT_TRUE(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes planted links themselves and not what they lead to, so the victim file survives from
    // case to case.
    fs::remove_all(base_ / "Tavrune");
    fs::remove(base_ / "victim/fifo");
    fs::create_directories(base_ / "Tavrune/sessions/S-1");
    c.plant(base_ / "victim/secret.txt", base_ / "Tavrune/sessions/S-1/app_alive.lock");
    c.plant(base_ / "victim/secret.txt", base_ / "Tavrune/proxy_owner.json");
    // The directory opened before the loop has just been deleted and created anew, so it has to be
    // opened again to see the planted entries.
    const auto fresh = held();
    ASSERT_TRUE(fresh);

    EXPECT_TRUE(fresh->attributesReadable("sessions/S-1/app_alive.lock"));
    // All four kinds must give ELOOP, although a hard link or a FIFO is no symbolic link to the
    // kernel, so callers meet one code for each planted entry.
    EXPECT_EQ(fresh->openExclusive("sessions/S-1/app_alive.lock").error().code, ELOOP);
    EXPECT_EQ(fresh->readAll("proxy_owner.json", 100).error().code, ELOOP);

    // Neither the target nor its lock was touched: another process can still lock it alone.
    EXPECT_EQ(secret(), "precious");
    // For the hard link this is the same inode as the planted lock file, so a lock left behind by
    // the probe would make this flock fail. LOCK_NB turns that into an error instead of a hang.
    posix::UniqueFd other(::open(path("victim/secret.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  }
}

TEST_F(SharedFilesPosix, NoLinkInPlaceOfADirectoryOnTheWayIsFollowed) {
  // Real lock files wait behind both links planted below, so following either link would succeed
  // and the expected failures can come only from refusing it.
  write("victim/S-1/app_alive.lock", "");
  write("victim/sessions/S-1/app_alive.lock", "");
  fs::create_directories(base_ / "Tavrune/sessions");
  fs::create_directory_symlink(base_ / "victim", base_ / "Tavrune/sessions/S-1");
  const auto dir = held();
  ASSERT_TRUE(dir);
  EXPECT_FALSE(dir->attributesReadable("sessions/S-1/app_alive.lock"));
  EXPECT_EQ(dir->openExclusive("sessions/S-1/app_alive.lock").error().code, ENOTDIR);

  fs::remove_all(base_ / "Tavrune/sessions");
  // Now the first directory on the way is the link, where before it was the last one; every
  // component has to be checked.
  fs::create_directory_symlink(base_ / "victim/sessions", base_ / "Tavrune/sessions");
  EXPECT_FALSE(dir->attributesReadable("sessions/S-1/app_alive.lock"));
  EXPECT_EQ(dir->openExclusive("sessions/S-1/app_alive.lock").error().code, ENOTDIR);

  // Empty, "." and ".." components are refused as names, before any lookup: sessions is still a
  // link here, yet the answer is EINVAL and not ENOTDIR.
  for (const char* relative : {"", "sessions//x", "../victim/secret.txt", "sessions/./x", "a/"}) {
    SCOPED_TRACE(relative);
    EXPECT_FALSE(dir->attributesReadable(relative));
    EXPECT_EQ(dir->readAll(relative, 100).error().code, EINVAL);
  }
}

TEST_F(SharedFilesPosix, ReadAllGivesTheWholeFileUpToTheLimit) {
  const std::string big(10000, 'x');
  write("Tavrune/marker.json", big);
  write("Tavrune/empty.json", "");
  const auto dir = held();
  ASSERT_TRUE(dir);
  // The limit is inclusive: 10000 bytes pass a limit of 10000. One less gives EFBIG, not the first
  // 9999 bytes.
  EXPECT_EQ(dir->readAll("marker.json", 10000).value(), big);
  EXPECT_EQ(dir->readAll("marker.json", 9999).error().code, EFBIG);
  EXPECT_EQ(dir->readAll("empty.json", 10).value(), "");
  EXPECT_EQ(dir->readAll("missing.json", 10).error().code, ENOENT);
}

TEST_F(SharedFilesPosix, RemovesAFile) {
  write("Tavrune/proxy_owner.json", "{}");
  const auto dir = held();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->removeEntryNoFollow("proxy_owner.json"));
  EXPECT_FALSE(fs::exists(base_ / "Tavrune/proxy_owner.json"));
  EXPECT_TRUE(fs::is_directory(base_ / "Tavrune"));
  // Removing an entry that is already gone is reported as ENOENT and does not count as success.
  EXPECT_EQ(dir->removeEntryNoFollow("proxy_owner.json").error().code, ENOENT);
}

TEST_F(SharedFilesPosix, ALinkNamedLikeTheEntryIsRemovedItselfNeverItsTarget) {
  struct Case {
    const char* name;
    fs::path target;
    bool directoryLink;
  };
  const Case cases[] = {
      {"link to a file", base_ / "victim/secret.txt", false},
      {"link to a directory", base_ / "victim", true},
      {"dangling link", base_ / "victim/none", false},
  };
  // One held directory serves all cases, since each removal frees the name for the next link.
  const auto dir = held();
  ASSERT_TRUE(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = base_ / "Tavrune/proxy_owner.json";
    if (c.directoryLink) {
      fs::create_directory_symlink(c.target, link);
    } else {
      fs::create_symlink(c.target, link);
    }
    ASSERT_TRUE(dir->removeEntryNoFollow("proxy_owner.json"));
    // symlink_status looks at the link itself. A plain exists would follow it and report a
    // dangling link as absent even if it had not been removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(secret(), "precious");
    EXPECT_TRUE(fs::is_directory(base_ / "victim"));
  }
}

TEST_F(SharedFilesPosix, ADataDirectoryThatIsALinkIsNotOpened) {
  write("elsewhere/proxy_owner.json", "not the service's");
  fs::remove_all(base_ / "Tavrune");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "Tavrune");
  const auto opened = realSystem().sharedFiles.openDirectory(path("Tavrune"));
  ASSERT_FALSE(opened);
  // O_DIRECTORY together with O_NOFOLLOW takes a link for something that is not a directory.
  EXPECT_EQ(opened.error().code, ENOTDIR);
  EXPECT_EQ(read(base_ / "elsewhere/proxy_owner.json"), "not the service's");
  EXPECT_EQ(realSystem().sharedFiles.openDirectory(path("missing")).error().code, ENOENT);
}

// The folder held is the one worked in: renamed and replaced by a link, it keeps being used and
// the link's target is not reached, and it says that it is no longer the folder at its path;
// removed, it says so too, so that its user can open it afresh.
TEST_F(SharedFilesPosix, TheHeldDirectoryIsTheOneWorkedInWhateverHappensToItsPath) {
  write("Tavrune/proxy_owner.json", "{\"held\":1}");
  write("victim/proxy_owner.json", "someone else's");
  const auto dir = held();
  ASSERT_TRUE(dir);
  EXPECT_FALSE(dir->removed());
  fs::rename(base_ / "Tavrune", base_ / "Tavrune.moved");
  fs::create_directory_symlink(base_ / "victim", base_ / "Tavrune");

  EXPECT_EQ(dir->readAll("proxy_owner.json", 100).value(), "{\"held\":1}");
  ASSERT_TRUE(dir->removeEntryNoFollow("proxy_owner.json"));
  EXPECT_FALSE(fs::exists(base_ / "Tavrune.moved/proxy_owner.json"));
  EXPECT_EQ(read(base_ / "victim/proxy_owner.json"), "someone else's");
  EXPECT_TRUE(dir->removed());

  fs::remove_all(base_ / "Tavrune.moved");
  EXPECT_TRUE(dir->removed());
  EXPECT_FALSE(dir->attributesReadable("proxy_owner.json"));
}

// The data directory judged through the held descriptor, and a session folder's owner read
// without following a link: its user (by uid), root and the service's user count.
TEST_F(SharedFilesPosix, TellsTheDataDirectorysTrustAndASessionFoldersOwner) {
  struct TrustCase {
    fs::perms mode;
    FolderTrust expected;
  };
  for (const TrustCase& c :
       {TrustCase{static_cast<fs::perms>(0755), FolderTrust::Trusted},
        TrustCase{static_cast<fs::perms>(01777), FolderTrust::Trusted},
        TrustCase{static_cast<fs::perms>(0777), FolderTrust::OthersMayDisplace},
        TrustCase{static_cast<fs::perms>(0730), FolderTrust::OthersMayDisplace}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    fs::permissions(base_ / "Tavrune", c.mode);
    const auto dir = held();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->trust().value(), c.expected);
  }
  fs::permissions(base_ / "Tavrune", static_cast<fs::perms>(0755));

  fs::create_directories(base_ / "Tavrune/sessions/1234");
  fs::create_directory_symlink(base_ / "victim", base_ / "Tavrune/sessions/link");
  write("Tavrune/sessions/file", "");
  const auto dir = held();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->ownedBy("sessions/1234", "1234").value());
  EXPECT_TRUE(dir->ownedBy("sessions/1234", "5678").value());  // the service's own user
  EXPECT_FALSE(dir->ownedBy("sessions/link", "1234").value());
  EXPECT_FALSE(dir->ownedBy("sessions/file", "1234").value());
  EXPECT_EQ(dir->ownedBy("sessions/missing", "1234").error().code, ENOENT);
  if (::geteuid() != 0) return;  // only root can give them to other users
  ASSERT_EQ(::chown((base_ / "Tavrune/sessions/1234").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(dir->ownedBy("sessions/1234", "65534").value());
  EXPECT_FALSE(dir->ownedBy("sessions/1234", "1234").value());
  ASSERT_EQ(::chown((base_ / "Tavrune").c_str(), 65534, 65534), 0);
  EXPECT_EQ(dir->trust().value(), FolderTrust::UntrustedOwner);
}

TEST_F(SharedFilesPosix, APlainDirectoryAndBadNamesAreNotRemoved) {
  // The subdirectory lets the test see that nothing inside was deleted either.
  fs::create_directories(base_ / "Tavrune/proxy_owner.json/inside");
  write("Tavrune/x", "");
  const auto dir = held();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->removeEntryNoFollow("proxy_owner.json").error().code, EISDIR);
  EXPECT_TRUE(fs::is_directory(base_ / "Tavrune/proxy_owner.json/inside"));
  // Removal takes a single name, unlike readAll, which accepts a path with directories.
  // "../Tavrune/x" leads to a file that exists, so its survival is checked after the loop.
  for (const char* name : {"", ".", "..", "../Tavrune/x", "sub/x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dir->removeEntryNoFollow(name).error().code, EINVAL);
  }
  EXPECT_TRUE(fs::exists(base_ / "Tavrune/x"));
}

}  // namespace
}  // namespace tavrune::platform
