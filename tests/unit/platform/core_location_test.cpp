// Where an executable lies: holdExecutable walks its path from "/" and opens it only when nobody
// but root and the service's user can change it or a folder above it, and no link is on the way.
// Layouts are built from real folders, links and owners under a private folder of the test's own
// (itself under the sticky temporary folder).
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "platform/processes.h"
#include "platform/system.h"

namespace tavrune::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

// One step of a layout, relative to the test's folder.
struct Step {
  enum Kind { Folder, File, Link } kind;
  std::string path;
  // The default lets only the owner write, so a layout spells out a mode just where it matters.
  mode_t mode = 0755;       // Folder, File
  bool otherOwner = false;  // Folder, File: owned by kOtherUser
  // Also relative to the test's folder; build turns it into an absolute link target.
  std::string target = {};  // Link
};

struct Layout {
  const char* name;
  std::vector<Step> steps;
  std::string held;                     // the path the executable is held by
  std::optional<std::string> expected;  // the refused place, relative; nothing when trusted
};

// GoogleTest finds this by argument-dependent lookup and prints the layout's name in failure
// messages instead of its raw bytes.
void PrintTo(const Layout& layout, std::ostream* out) {
  *out << layout.name;
}

// A private folder of the test's own, and the layouts built in it.
class PrivateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tavrune-location-" + std::to_string(random()));
    fs::create_directory(dir_);
    // Mode 0700 whatever the umask is. With a umask of 002 the folder would otherwise be
    // group-writable, and layouts meant to be trusted would be refused because of it.
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Creates one entry and then gives it its exact mode and owner. The parent folder must already
  // exist.
  void build(const Step& step) {
    const fs::path at = dir_ / step.path;
    switch (step.kind) {
      case Step::Folder:
        fs::create_directory(at);
        break;
      case Step::File:
        fs::copy_file("/bin/true", at);
        break;
      case Step::Link:
        fs::create_symlink(dir_ / step.target, at);
        // Links leave early because chmod and chown follow them and would change the target
        // instead.
        return;
    }
    // Set after creation because the umask trims the mode a new folder gets: 0777 under umask 022
    // would end up as 0755, and the open folder would not be open.
    ASSERT_EQ(::chmod(at.c_str(), step.mode), 0) << at;
    if (step.otherOwner) {
      ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0) << at;
    }
  }

  fs::path dir_;
};

class CoreLocation : public PrivateFolder, public ::testing::WithParamInterface<Layout> {};

TEST_P(CoreLocation, NamesTheFirstPlaceOthersCanChange) {
  const Layout& layout = GetParam();
  bool needsRoot = false;
  for (const Step& step : layout.steps)
    needsRoot = needsRoot || step.otherOwner;
  if (needsRoot && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  for (const Step& step : layout.steps)
    ASSERT_NO_FATAL_FAILURE(build(step));

  auto held = realSystem().processes.holdExecutable((dir_ / layout.held).string());
  if (layout.expected) {
    ASSERT_FALSE(held.ok()) << "held";
    EXPECT_EQ(untrustedFolderOf(held.error()),
              (dir_ / *layout.expected).lexically_normal().string())
        << held.error().fullText();
  } else {
    ASSERT_TRUE(held.ok()) << held.error().fullText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CoreLocation,
    ::testing::Values(
        Layout{"TrustedFolder", {{Step::Folder, "a"}, {Step::File, "a/core"}}, "a/core", {}},
        Layout{"FolderWritableByAll",
               {{Step::Folder, "open", 0777}, {Step::File, "open/core"}},
               "open/core",
               "open"},
        Layout{"FolderWritableByGroup",
               {{Step::Folder, "group", 0775},
                {Step::Folder, "group/inner"},
                {Step::File, "group/inner/core"}},
               "group/inner/core",
               "group"},
        Layout{"FolderOfAnotherUser",
               {{Step::Folder, "theirs", 0755, true}, {Step::File, "theirs/core"}},
               "theirs/core",
               "theirs"},
        Layout{"FileWritableByGroup",
               {{Step::Folder, "a"}, {Step::File, "a/core", 0775}},
               "a/core",
               "a/core"},
        Layout{"FileOfAnotherUser",
               {{Step::Folder, "a"}, {Step::File, "a/core", 0755, true}},
               "a/core",
               "a/core"},
        Layout{"TrustedFolderUnderASticky",
               {{Step::Folder, "sticky", 01777},
                {Step::Folder, "sticky/mine"},
                {Step::File, "sticky/mine/core"}},
               "sticky/mine/core",
               {}},
        Layout{"FileOfItsOwnUnderASticky",
               {{Step::Folder, "sticky", 01777}, {Step::File, "sticky/core"}},
               "sticky/core",
               {}},
        Layout{"OthersFolderUnderASticky",
               {{Step::Folder, "sticky", 01777},
                {Step::Folder, "sticky/theirs", 0755, true},
                {Step::File, "sticky/theirs/core"}},
               "sticky/theirs/core",
               "sticky"},
        // A link is refused as itself, wherever it leads: the walk never follows one.
        Layout{"LinkInATrustedFolderToAnOpenOne",
               {{Step::Folder, "open", 0777},
                {Step::File, "open/core"},
                {Step::Folder, "a"},
                {Step::Link, "a/core", 0, false, "open/core"}},
               "a/core",
               "a/core"},
        Layout{"LinkInATrustedFolderToATrustedFile",
               {{Step::Folder, "a"},
                {Step::File, "a/core"},
                {Step::Folder, "b"},
                {Step::Link, "b/core", 0, false, "a/core"}},
               "b/core",
               "b/core"},
        Layout{"FolderLinkToAnOpenFolder",
               {{Step::Folder, "open", 0777},
                {Step::Folder, "open/inner"},
                {Step::File, "open/inner/core"},
                {Step::Link, "via", 0, false, "open/inner"}},
               "via/core",
               "via"},
        Layout{"FolderLinkToATrustedFolder",
               {{Step::Folder, "a"}, {Step::File, "a/core"}, {Step::Link, "via", 0, false, "a"}},
               "via/core",
               "via"},
        // The folder that holds the link is judged first: it is the place named.
        Layout{"LinkFromAnOpenFolderToATrustedFile",
               {{Step::Folder, "a"},
                {Step::File, "a/core"},
                {Step::Folder, "open", 0777},
                {Step::Link, "open/core", 0, false, "a/core"}},
               "open/core",
               "open"},
        // ".." is resolved as text: the open folder is never gone into.
        Layout{"ParentStepsAreText",
               {{Step::Folder, "open", 0777}, {Step::Folder, "a"}, {Step::File, "a/core"}},
               "open/../a/./core",
               {}}),
    [](const ::testing::TestParamInfo<Layout>& param) { return std::string(param.param.name); });

// Whether anything opens the file at `path` while the watch lives (inotify IN_OPEN).
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.valid()) watch_ = ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN);
  }
  [[nodiscard]] bool watching() const { return fd_.valid() && watch_ >= 0; }
  [[nodiscard]] bool opened() const {
    alignas(inotify_event) char events[4096];
    return ::read(fd_.get(), events, sizeof events) > 0;
  }

 private:
  posix::UniqueFd fd_;
  int watch_ = -1;
};

using CoreLocationTargets = PrivateFolder;

// A link a user put in his own folder, or in a trusted one, to a FIFO (whose open would wait for
// a writer or hand the service a stream) or to a file on another mount: refused, the target
// never opened.
TEST_F(CoreLocationTargets, ALinkIsNeverFollowedToItsTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // /dev/shm is a mount of its own where it exists; the test's folder stands in otherwise.
  const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : dir_;
  const fs::path elsewhere = shm / ("tavrune-location-" + dir_.filename().string());
  fs::copy_file("/usr/bin/true", elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  fs::create_directory(dir_ / "theirs");
  ASSERT_EQ(::chown((dir_ / "theirs").c_str(), kOtherUser, kOtherUser), 0);
  fs::create_directory(dir_ / "mine");
  struct Case {
    const char* what;
    fs::path link;
    fs::path target;
    fs::path refused;
  };
  const std::vector<Case> cases = {
      {"a FIFO through a user's folder", dir_ / "theirs/core", fifo, dir_ / "theirs"},
      {"another mount through a user's folder", dir_ / "theirs/other", elsewhere, dir_ / "theirs"},
      {"a FIFO through a trusted folder", dir_ / "mine/core", fifo, dir_ / "mine/core"},
      {"another mount through a trusted folder", dir_ / "mine/other", elsewhere,
       dir_ / "mine/other"},
  };
  for (const Case& c : cases) {
    fs::create_symlink(c.target, c.link);
    const OpenWatch watch(c.target);
    ASSERT_TRUE(watch.watching()) << c.what;
    const auto held = realSystem().processes.holdExecutable(c.link.string());
    ASSERT_FALSE(held.ok()) << c.what;
    EXPECT_EQ(untrustedFolderOf(held.error()), c.refused.string()) << c.what;
    EXPECT_FALSE(watch.opened()) << c.what << ": the target was opened";
  }
  std::error_code ignored;
  fs::remove(elsewhere, ignored);
}

// Only what the walk reaches is examined: a relative path is refused as given, a missing folder
// or file is the platform's error and no refusal by location, a FIFO in a trusted folder is not
// a file to hold and is not even opened.
TEST_F(CoreLocationTargets, RefusesRelativePathsAndWhatIsNoFile) {
  const auto relative = realSystem().processes.holdExecutable("relative/core");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(untrustedFolderOf(relative.error()), "relative/core");

  fs::create_directory(dir_ / "a");
  for (const char* missing : {"a/missing", "none/core"}) {
    const auto held = realSystem().processes.holdExecutable((dir_ / missing).string());
    ASSERT_FALSE(held.ok()) << missing;
    EXPECT_EQ(held.error().code, ENOENT) << missing;
    EXPECT_EQ(untrustedFolderOf(held.error()), std::nullopt) << missing;
  }

  const fs::path fifo = dir_ / "a/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const OpenWatch watch(fifo);
  ASSERT_TRUE(watch.watching());
  const auto held = realSystem().processes.holdExecutable(fifo.string());
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().code, EACCES);
  EXPECT_FALSE(watch.opened()) << "the FIFO was opened";
}

}  // namespace
}  // namespace tavrune::platform
