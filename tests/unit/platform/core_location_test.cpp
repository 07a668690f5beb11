// Where a held executable lies: whether anybody but root and the service's user can change it or
// a folder above it. Layouts are built from real folders, links and owners under a private
// folder of the test's own (itself under the sticky temporary folder).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/processes.h"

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

// Steps are carried out in order, so a folder must come before what lies in it.
struct Layout {
  const char* name;
  std::vector<Step> steps;
  std::string held;                     // the path the executable is held by
  std::optional<std::string> expected;  // the untrusted place, relative; nothing when trusted
};

// GoogleTest finds this by argument-dependent lookup and prints the layout's name in failure
// messages instead of its raw bytes.
void PrintTo(const Layout& layout, std::ostream* out) {
  *out << layout.name;
}

class CoreLocation : public ::testing::TestWithParam<Layout> {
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

TEST_P(CoreLocation, NamesTheFirstPlaceOthersCanChange) {
  const Layout& layout = GetParam();
  bool needsRoot = false;
  for (const Step& step : layout.steps)
    needsRoot = needsRoot || step.otherOwner;
  // Only layouts with an entry of another user are skipped without root; the rest still run. The
  // check comes before building, so no half-built layout is judged.
  if (needsRoot && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // A failed ASSERT inside build returns from build alone, so the wrapper is needed to stop the
  // test as well.
  for (const Step& step : layout.steps)
    ASSERT_NO_FATAL_FAILURE(build(step));

  auto held = systemProcesses().holdExecutable((dir_ / layout.held).string());
  ASSERT_TRUE(held.ok()) << held.error().fullText();
  const auto got = (*held)->untrustedLocation();
  if (layout.expected) {
    ASSERT_TRUE(got.has_value()) << "admitted";
    // The answer is an absolute path, so the relative expectation is joined to the test's folder
    // before comparing.
    EXPECT_EQ(*got, (dir_ / *layout.expected).lexically_normal().string());
  } else {
    EXPECT_EQ(got, std::nullopt);
  }
}

// One writable folder high up is enough for refusal: group at 0775 is named although group/inner
// is 0755. The leading 1 in 01777 is the sticky bit, which stops users from renaming or removing
// entries they do not own, so such a folder passes if the entry below it is the service's own. If
// that entry is another user's, the sticky folder is the place named. Links are judged by where
// the file really lies: via/core leads to open/inner/core and names open, while a link in an open
// folder to a/core is trusted.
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
        Layout{"LinkInATrustedFolderToAnOpenOne",
               {{Step::Folder, "open", 0777},
                {Step::File, "open/core"},
                {Step::Folder, "a"},
                {Step::Link, "a/core", 0, false, "open/core"}},
               "a/core",
               "open"},
        Layout{"FolderLinkToAnOpenFolder",
               {{Step::Folder, "open", 0777},
                {Step::Folder, "open/inner"},
                {Step::File, "open/inner/core"},
                {Step::Link, "via", 0, false, "open/inner"}},
               "via/core",
               "open"},
        Layout{"LinkFromAnOpenFolderToATrustedFile",
               {{Step::Folder, "a"},
                {Step::File, "a/core"},
                {Step::Folder, "open", 0777},
                {Step::Link, "open/core", 0, false, "a/core"}},
               "open/core",
               {}}),
    [](const ::testing::TestParamInfo<Layout>& param) { return std::string(param.param.name); });

// The held file is judged, not whatever its name leads to later, and a file without a name lies
// nowhere that could be examined.
TEST(CoreLocationOfAHeldFile, FollowsTheHeldFileAndRefusesOneWithoutAName) {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("tavrune-location-" + std::to_string(random()));
  fs::create_directory(dir);
  fs::copy_file("/bin/true", dir / "core");
  // Held before the move and the removal below, so both answers must come from the held file and
  // not from the path given here.
  auto held = systemProcesses().holdExecutable((dir / "core").string());
  ASSERT_TRUE(held.ok()) << held.error().fullText();
  fs::create_directory(dir / "open");
  // Mode 0777 without the sticky bit, so others could replace entries in it.
  fs::permissions(dir / "open", fs::perms::all);
  // A rename keeps the same file and changes only its path, so the same held object must now name
  // the open folder.
  fs::rename(dir / "core", dir / "open" / "core");
  EXPECT_EQ((*held)->untrustedLocation(), (dir / "open").string()) << "the file moved there";
  fs::remove(dir / "open" / "core");
  // An empty string is not the same as nullopt: nullopt means trusted, while a present but empty
  // place means refused with no path to name.
  EXPECT_EQ((*held)->untrustedLocation(), std::string()) << "the file has no name";
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tavrune::platform
