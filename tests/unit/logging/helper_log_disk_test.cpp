// HelperLog over the real file system, in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_environment.h"
#include "log_text.h"
#include "logging/helper_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tavrune::logging {
namespace {

namespace fs = std::filesystem;
using testing::FakeEnvironment;
using testing::messagesOf;

// A file that is missing or cannot be opened reads as an empty string, so a match with non-empty
// text also proves that the file is there.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates and refills an existing file in place instead of replacing it, so a handle that a
// HelperLog already holds sees the new size. The swapped-directory test depends on this.
void writeAll(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The names in `dir`, sorted.
std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class HelperLogOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random suffix keeps test processes that run at the same time out of each other's
    // directory.
    root_ = fs::temp_directory_path() / ("tavrune-logging-" + std::to_string(random()));
    fs::create_directories(root_);
    env_.set("ProgramData", root_.string());
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw when something cannot be removed. log_ may still hold
    // its file open here, since the fixture's members are destroyed only after TearDown.
    fs::remove_all(root_, ignored);
  }

  [[nodiscard]] fs::path dir() const { return root_ / "Tavrune"; }

  fs::path root_;
  FakeEnvironment env_;
  HelperLog log_{platform::realSystem().clock, platform::realSystem().files, env_, "Tavrune"};
};

// The 1,600 lines come to roughly 400 KB, well under the rotation threshold of about 1 MiB, so all
// of them must end up in helper.log itself.
TEST_F(HelperLogOnDisk, LinesWrittenByManyThreadsAtOnceAreEachWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string padding(200, 'x');
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.push_back("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         padding);
    }
  }
  {
    // Leaving this block joins the threads; without that, the file would be read and expected
    // sorted while writers were still using them.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          log_.append(expected[static_cast<std::size_t>(t * kLines + i)]);
        }
      });
    }
  }

  std::vector<std::string> messages = messagesOf(readAll(dir() / "helper.log"));
  // The threads interleave in no fixed order, so both sides are sorted; a torn, lost or doubled
  // line still makes them differ.
  std::sort(messages.begin(), messages.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(messages, expected);
}

TEST_F(HelperLogOnDisk, RotatesTheThreeGenerations) {
  fs::create_directories(dir());
  // 1,048,576 bytes is one more than the largest size left alone, so a single append moves .1 to
  // .2 and helper.log to .1, and "oldest" is dropped.
  writeAll(dir() / "helper.log", std::string(1'048'576, 'a'));
  writeAll(dir() / "helper.log.1", "previous\n");
  writeAll(dir() / "helper.log.2", "oldest\n");

  log_.append("next");

  EXPECT_EQ(readAll(dir() / "helper.log.2"), "previous\n");
  EXPECT_EQ(fs::file_size(dir() / "helper.log.1"), 1'048'576U);
  EXPECT_EQ(messagesOf(readAll(dir() / "helper.log")), std::vector<std::string>{"next"});
}

TEST_F(HelperLogOnDisk, WritingResumesInANewFileAfterTheDirectoryWasRemoved) {
  log_.append("before");
  ASSERT_EQ(messagesOf(readAll(dir() / "helper.log")), std::vector<std::string>{"before"});
  fs::remove_all(dir());

  log_.append("after");
  EXPECT_EQ(messagesOf(readAll(dir() / "helper.log")), std::vector<std::string>{"after"});
}

TEST_F(HelperLogOnDisk, RefusesAHelperLogThatIsALink) {
  struct Case {
    const char* name;
    void (*link)(const fs::path& target, const fs::path& at);
  };
  const Case cases[] = {
      {"symbolic link",
       [](const fs::path& target, const fs::path& at) { fs::create_symlink(target, at); }},
      {"hard link",
       [](const fs::path& target, const fs::path& at) { fs::create_hard_link(target, at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    const fs::path target = root_ / "target.txt";
    writeAll(target, "untouched\n");
    c.link(target, dir() / "helper.log");
    HelperLog log(platform::realSystem().clock, platform::realSystem().files, env_, "Tavrune");

    log.append("[watchdog] must not land in the target");
    log.append("[watchdog] nor on a retry");

    EXPECT_EQ(readAll(target), "untouched\n");
    EXPECT_EQ(readAll(dir() / "helper.log"), "untouched\n");  // the link itself is left as it was
    EXPECT_EQ(entriesOf(dir()), (std::vector<std::string>{"helper.log", "sessions"}));
  }
}

// Planted links to files elsewhere in place of helper.log.1 and helper.log.2: the rotation
// neither deletes, renames nor replaces through them; it removes the links themselves, so that
// helper.log is still rotated and cannot grow without bound.
TEST_F(HelperLogOnDisk, RotationRemovesLinkedOlderGenerationsAsThemselves) {
  struct Case {
    const char* name;
    void (*link)(const fs::path& target, const fs::path& at);
  };
  const Case cases[] = {
      {"symbolic links",
       [](const fs::path& target, const fs::path& at) { fs::create_symlink(target, at); }},
      {"hard links",
       [](const fs::path& target, const fs::path& at) { fs::create_hard_link(target, at); }},
      {"FIFOs",
       [](const fs::path&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  const std::string big(1'048'576, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    fs::create_directories(root_ / "victim");
    writeAll(root_ / "victim/one", "one\n");
    writeAll(root_ / "victim/two", "two\n");
    writeAll(dir() / "helper.log", big);
    c.link(root_ / "victim/one", dir() / "helper.log.1");
    c.link(root_ / "victim/two", dir() / "helper.log.2");
    HelperLog log(platform::realSystem().clock, platform::realSystem().files, env_, "Tavrune");

    log.append("rotated");
    log.append("next");

    EXPECT_EQ(readAll(root_ / "victim/one"), "one\n");
    EXPECT_EQ(readAll(root_ / "victim/two"), "two\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "helper.log.2")));
    EXPECT_EQ(readAll(dir() / "helper.log.1"), big);
    EXPECT_EQ(messagesOf(readAll(dir() / "helper.log")),
              (std::vector<std::string>{"rotated", "next"}));
  }
}

// A FIFO that no one reads in place of helper.log stalls nothing; the line is lost.
TEST_F(HelperLogOnDisk, AFifoInPlaceOfHelperLogIsNotWritten) {
  fs::create_directories(dir());
  ASSERT_EQ(::mkfifo((dir() / "helper.log").c_str(), 0600), 0);
  log_.append("lost");
  // Only the type is checked: opening the FIFO to read it back would block, as it has no writer.
  EXPECT_TRUE(fs::is_fifo(dir() / "helper.log"));
  fs::remove(dir() / "helper.log");
  log_.append("kept");
  EXPECT_EQ(messagesOf(readAll(dir() / "helper.log")), std::vector<std::string>{"kept"});
}

// The log directory swapped for a link to another directory between two rotations. Renamed
// away, the held directory is let go at the rotation and, removed, it is given up at once; either
// way the link in its place is refused until a real directory is there again. Neither the link's
// target nor the folder moved away changes.
TEST_F(HelperLogOnDisk, ADirectorySwappedForALinkIsNeverWrittenThrough) {
  const std::string big(1'048'576, 'a');
  const fs::path elsewhere = root_ / "elsewhere";
  const auto plantElsewhere = [&] {
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    writeAll(elsewhere / "helper.log", "own\n");
    writeAll(elsewhere / "helper.log.1", "own 1\n");
    writeAll(elsewhere / "helper.log.2", "own 2\n");
  };
  const auto elsewhereUntouched = [&] {
    EXPECT_EQ(readAll(elsewhere / "helper.log"), "own\n");
    EXPECT_EQ(readAll(elsewhere / "helper.log.1"), "own 1\n");
    EXPECT_EQ(readAll(elsewhere / "helper.log.2"), "own 2\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 3);
  };

  {
    SCOPED_TRACE("renamed away");
    plantElsewhere();
    log_.append("first");
    writeAll(dir() / "helper.log", big);  // the same file, grown past the threshold
    const fs::path moved = root_ / "Tavrune.moved";
    fs::rename(dir(), moved);
    fs::create_directory_symlink(elsewhere, dir());

    log_.append("lost");

    elsewhereUntouched();
    EXPECT_EQ(readAll(moved / "helper.log"), big);
    EXPECT_FALSE(fs::exists(moved / "helper.log.1"));
    fs::remove(dir());
    log_.append("after");
    EXPECT_EQ(messagesOf(readAll(dir() / "helper.log")), std::vector<std::string>{"after"});
    EXPECT_EQ(readAll(moved / "helper.log"), big);
    fs::remove_all(dir());
    fs::remove_all(moved);
  }
  {
    SCOPED_TRACE("removed");
    plantElsewhere();
    fs::create_directories(dir());
    HelperLog log(platform::realSystem().clock, platform::realSystem().files, env_, "Tavrune");
    log.append("first");
    fs::remove_all(dir());
    fs::create_directory_symlink(elsewhere, dir());

    log.append("lost");
    log.append("lost again");
    elsewhereUntouched();

    fs::remove(dir());
    log.append("after");
    EXPECT_EQ(messagesOf(readAll(dir() / "helper.log")), std::vector<std::string>{"after"});
    elsewhereUntouched();
  }
}

// Renamed away between two rotations (`mv Tavrune Tavrune.away`), the log folder is made again
// at its path at the next rotation and the log goes on there; the folder moved away keeps what it
// held and is not rotated in.
TEST_F(HelperLogOnDisk, ALogFolderRenamedAwayIsMadeAgainAtItsPathAtTheNextRotation) {
  log_.append("first");
  writeAll(dir() / "helper.log", std::string(1'048'576, 'a'));
  const fs::path away = root_ / "Tavrune.away";
  fs::rename(dir(), away);

  log_.append("second");
  log_.append("third");

  EXPECT_EQ(messagesOf(readAll(dir() / "helper.log")),
            (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(fs::file_size(away / "helper.log"), 1'048'576U);
  EXPECT_FALSE(fs::exists(away / "helper.log.1"));
}

struct FolderStat {
  unsigned mode = 0;
  uid_t uid = 0;
};

FolderStat statOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid};
}

// The entries of `root_` whose names begin with "Tavrune.untrusted-".
std::vector<fs::path> movedAside(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with("Tavrune.untrusted-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The data folder and the folder of sessions made by the service: 1777, the service's own, so
// that the GUI client adds its marker and its session folder and nobody displaces another's.
TEST_F(HelperLogOnDisk, TheFoldersItMakesAreStickyAndOpenToAllAndItsOwn) {
  const mode_t before = ::umask(022);
  log_.append("first");
  ::umask(before);
  for (const fs::path& path : {dir(), dir() / "sessions"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(statOf(path).mode, 01777U);
    EXPECT_EQ(statOf(path).uid, ::geteuid());
  }
}

// A data folder that was there before the service: kept when it is the service's own (its user's
// or root's, sticky if others may write), else moved aside beside it with what it holds, made
// afresh, and the move told first in the fresh helper.log.
TEST_F(HelperLogOnDisk, ADataFolderThatIsNotTheServicesOwnIsMovedAsideAndMadeAfresh) {
  struct Case {
    const char* name;
    fs::perms mode;
    bool otherOwner;               // chowned to uid 65534 (needs root)
    const char* reason = nullptr;  // nothing: kept
  };
  const Case cases[] = {
      {"its own, 0755", static_cast<fs::perms>(0755), false},
      {"its own, sticky 1777", static_cast<fs::perms>(01777), false},
      {"0777 without the sticky bit", static_cast<fs::perms>(0777), false,
       "others may remove or replace its entries"},
      {"group-writable 0775", static_cast<fs::perms>(0775), false,
       "others may remove or replace its entries"},
      {"another user's", static_cast<fs::perms>(0755), true,
       "it is owned by an account that is not trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a folder to another user; the others run anyway.
    if (c.otherOwner && ::geteuid() != 0) continue;
    fs::remove_all(root_);
    fs::create_directories(dir());
    writeAll(dir() / "helper.log", "planted\n");
    fs::permissions(dir(), c.mode);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    }
    HelperLog log(platform::realSystem().clock, platform::realSystem().files, env_, "Tavrune");

    log.append("next");

    const std::vector<fs::path> aside = movedAside(root_);
    if (!c.reason) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(readAll(dir() / "helper.log").substr(0, 8), "planted\n");
      continue;
    }
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(aside[0].filename().string().size(), std::string("Tavrune.untrusted-").size() + 16);
    EXPECT_EQ(readAll(aside[0] / "helper.log"), "planted\n");
    EXPECT_EQ(statOf(dir()).mode, 01777U);
    EXPECT_EQ(statOf(dir()).uid, ::geteuid());
    EXPECT_EQ(messagesOf(readAll(dir() / "helper.log")),
              (std::vector<std::string>{"[helper] moved " + dir().string() + " aside to " +
                                            aside[0].filename().string() + ": " + c.reason +
                                            "; made it afresh",
                                        "next"}));
  }
}

}  // namespace
}  // namespace tavrune::logging
