// The Linux shared-file operations on real files: the lock probe against a held advisory lock,
// reading with a limit, and deleting without following links.
#include "platform/shared_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/posix/unique_fd.h"

namespace tavrune::platform {
namespace {

namespace fs = std::filesystem;

class SharedFilesPosix : public ::testing::Test {
 protected:
  SharedFilesPosix() {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("tavrune-shared-files-" + std::to_string(random()));
    fs::create_directories(base_);
  }
  ~SharedFilesPosix() override {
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

  SharedFiles& files_ = systemSharedFiles();
  fs::path base_;
};

TEST_F(SharedFilesPosix, ExclusiveOpenSeesAnotherHolderOfTheLock) {
  write("app_alive.lock", "");
  ASSERT_TRUE(files_.attributesReadable(path("app_alive.lock")));
  EXPECT_EQ(files_.openExclusive(path("app_alive.lock")).value(), ExclusiveOpen::Opened);
  // Once more: the probe's own open was closed again.
  EXPECT_EQ(files_.openExclusive(path("app_alive.lock")).value(), ExclusiveOpen::Opened);

  for (const int mode : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(mode == LOCK_EX ? "exclusive holder" : "shared holder");
    posix::UniqueFd holder(::open(path("app_alive.lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(::flock(holder.get(), mode), 0);
    EXPECT_TRUE(files_.attributesReadable(path("app_alive.lock")));
    EXPECT_EQ(files_.openExclusive(path("app_alive.lock")).value(),
              ExclusiveOpen::SharingViolation);
    holder.reset();
    EXPECT_EQ(files_.openExclusive(path("app_alive.lock")).value(), ExclusiveOpen::Opened);
  }
}

TEST_F(SharedFilesPosix, ExclusiveOpenFailuresAreErrors) {
  EXPECT_FALSE(files_.attributesReadable(path("missing.lock")));
  const auto missing = files_.openExclusive(path("missing.lock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);

  fs::create_directories(base_ / "a-directory");
  EXPECT_TRUE(files_.attributesReadable(path("a-directory")));
  const auto directory = files_.openExclusive(path("a-directory"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, EISDIR);

  // A FIFO does not stall the probe.
  ASSERT_EQ(::mkfifo(path("fifo.lock").c_str(), 0600), 0);
  EXPECT_EQ(files_.openExclusive(path("fifo.lock")).value(), ExclusiveOpen::Opened);
}

TEST_F(SharedFilesPosix, AttributesFollowLinks) {
  write("target.lock", "");
  fs::create_symlink(base_ / "target.lock", base_ / "link.lock");
  fs::create_symlink(base_ / "nowhere", base_ / "dangling.lock");
  EXPECT_TRUE(files_.attributesReadable(path("link.lock")));
  EXPECT_FALSE(files_.attributesReadable(path("dangling.lock")));
}

TEST_F(SharedFilesPosix, ReadAllGivesTheWholeFileUpToTheLimit) {
  const std::string big(10000, 'x');
  write("marker.json", big);
  EXPECT_EQ(files_.readAll(path("marker.json"), 10000).value(), big);
  const auto tooLarge = files_.readAll(path("marker.json"), 9999);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().code, EFBIG);
  write("empty.json", "");
  EXPECT_EQ(files_.readAll(path("empty.json"), 10).value(), "");
  EXPECT_EQ(files_.readAll(path("missing.json"), 10).error().code, ENOENT);
}

TEST_F(SharedFilesPosix, RemovesAFile) {
  write("Tavrune/proxy_owner.json", "{}");
  ASSERT_TRUE(files_.removeEntryNoFollow(path("Tavrune"), "proxy_owner.json"));
  EXPECT_FALSE(fs::exists(base_ / "Tavrune/proxy_owner.json"));
  EXPECT_TRUE(fs::is_directory(base_ / "Tavrune"));
  EXPECT_EQ(files_.removeEntryNoFollow(path("Tavrune"), "proxy_owner.json").error().code, ENOENT);
}

TEST_F(SharedFilesPosix, ALinkNamedLikeTheEntryIsRemovedItselfNeverItsTarget) {
  write("victim/secret.txt", "precious");
  fs::create_directories(base_ / "Tavrune");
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = base_ / "Tavrune/proxy_owner.json";
    if (c.directoryLink) {
      fs::create_directory_symlink(c.target, link);
    } else {
      fs::create_symlink(c.target, link);
    }
    ASSERT_TRUE(files_.removeEntryNoFollow(path("Tavrune"), "proxy_owner.json"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(read(base_ / "victim/secret.txt"), "precious");
    EXPECT_TRUE(fs::is_directory(base_ / "victim"));
  }
}

TEST_F(SharedFilesPosix, NothingIsRemovedThroughADirectoryThatIsALink) {
  write("elsewhere/proxy_owner.json", "not the service's");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "Tavrune");
  const auto removed = files_.removeEntryNoFollow(path("Tavrune"), "proxy_owner.json");
  ASSERT_FALSE(removed);
  // O_DIRECTORY together with O_NOFOLLOW takes a link for something that is not a directory.
  EXPECT_EQ(removed.error().code, ENOTDIR);
  EXPECT_EQ(read(base_ / "elsewhere/proxy_owner.json"), "not the service's");
}

TEST_F(SharedFilesPosix, APlainDirectoryAndBadNamesAreNotRemoved) {
  fs::create_directories(base_ / "Tavrune/proxy_owner.json/inside");
  EXPECT_EQ(files_.removeEntryNoFollow(path("Tavrune"), "proxy_owner.json").error().code, EISDIR);
  EXPECT_TRUE(fs::is_directory(base_ / "Tavrune/proxy_owner.json/inside"));
  write("Tavrune/x", "");
  for (const char* name : {"", ".", "..", "../Tavrune/x", "sub/x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files_.removeEntryNoFollow(path("Tavrune"), name).error().code, EINVAL);
  }
  EXPECT_TRUE(fs::exists(base_ / "Tavrune/x"));
}

}  // namespace
}  // namespace tavrune::platform
