// POST /start and POST /stop end to end: the native service starts, replaces and stops real test
// cores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>

#include "process/core_routes.h"
#include "process/service_fixture.h"
#include "support/built_programs.h"

namespace tavrune::testing {
namespace {

using namespace std::chrono_literals;

class V1Routes : public ServiceTest {
 protected:
  void SetUp() override { startService(); }

  void TearDown() override {
    if (service_ && portAnswers(kPort)) (void)post("/stop");
    stopService();
    for (const int pid : leftovers_)
      ::kill(pid, SIGKILL);
  }

  // A test core whose argument carries `tag`; it writes the tag and `lines` (test core escapes)
  // to standard error and runs until it is ended.
  static std::string coreArgument(const std::string& tag, const std::string& lines = "") {
    return "err:" + tag + "\\n;err:" + lines;
  }

  std::vector<int> leftovers_;
};

TEST_F(V1Routes, StartRunsTheAdmittedCoreWithOneArgumentAndMirrorsItsStandardError) {
  // One argument with spaces; bytes a b c CR LF d e f LF, then a line without a line break.
  const std::string arg =
      coreArgument(uniqueTag("one argument with spaces"), "abc\\r\\ndef\\nlast");
  const auto answer = start(tavrune::testsupport::kTestcoreBinary, arg);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "");
  EXPECT_TRUE(eventually([&] { return pidsWithArgument(arg).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return logsContain("\nabc\n\ndef\n"); }))
      << httpGet(kPort, "/logs")->body;
  EXPECT_FALSE(logsContain("last")) << "a line was mirrored before it was complete";
  // The last line has no line break: it is mirrored once the stream ends with the core.
  ASSERT_EQ(post("/stop")->body, "");
  EXPECT_TRUE(eventually([&] { return logsContain("\ndef\n\nlast\n"); }))
      << httpGet(kPort, "/logs")->body;
}

TEST_F(V1Routes, ALineThatIsNotUtf8StopsTheMirror) {
  const std::string tag = uniqueTag("not utf-8");
  const std::string arg = coreArgument(tag, "before\\n\\xff\\xfe bad\\nafter\\n");
  ASSERT_EQ(start(tavrune::testsupport::kTestcoreBinary, arg)->body, "");
  ASSERT_TRUE(eventually([] { return logsHoldLine("before"); }));
  ASSERT_EQ(post("/stop")->body, "");  // the stream ends with the core
  std::this_thread::sleep_for(200ms);  // time for a mirror that wrongly went on to log the rest
  const std::string logs = httpGet(kPort, "/logs")->body;
  EXPECT_NE(logs.find(tag + "\n"), std::string::npos);
  EXPECT_EQ(logs.find("bad"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("after"), std::string::npos) << logs;
}

TEST_F(V1Routes, TheCoreInheritsOnlyTheStandardDescriptors) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket idle(io);  // an accepted connection is open while the core starts
  idle.connect({asio::ip::address_v4::loopback(), kPort});
  const std::string tag = uniqueTag("descriptors");
  ASSERT_EQ(start(tavrune::testsupport::kTestcoreBinary, "err:" + tag + "\\n;fds")->body, "");
  ASSERT_TRUE(eventually([] { return logsContain("\nfds="); }));
  EXPECT_NE(httpGet(kPort, "/logs")->body.find("\nfds=0 1 2\n"), std::string::npos)
      << httpGet(kPort, "/logs")->body;
}

// The service runs with a PATH of its own: the core gets the service's environment with PATH
// limited to the system's folders and the core's own, and works in its own folder.
class V1CoreStart : public V1Routes {
 protected:
  void SetUp() override {
    startService({"PATH=/tmp:/usr/local/bin:/usr/bin", "TAVRUNE_KEPT=kept"});
  }
};

TEST_F(V1CoreStart, TheCoreWorksInItsOwnFolderWithPathLimitedToTheSystemsAndItsOwn) {
  const std::string tag = uniqueTag("core start");
  ASSERT_EQ(start(tavrune::testsupport::kTestcoreBinary,
                  "err:" + tag + "\\n;cwd;env:PATH;env:TAVRUNE_KEPT")
                ->body,
            "");
  const std::string folder = fs::canonical(tavrune::testsupport::kTestcoreBinary).parent_path();
  ASSERT_TRUE(eventually([] { return logsHoldLine("TAVRUNE_KEPT=kept"); }))
      << httpGet(kPort, "/logs")->body;
  EXPECT_TRUE(logsHoldLine(tag));
  EXPECT_TRUE(logsHoldLine("cwd=" + folder)) << httpGet(kPort, "/logs")->body;
  EXPECT_TRUE(logsHoldLine("PATH=/usr/sbin:/usr/bin:/sbin:/bin:" + folder))
      << httpGet(kPort, "/logs")->body;
}

TEST_F(V1Routes, SecondStartEndsTheFirstCoreAndStopEndsTheSecond) {
  const std::string first = coreArgument(uniqueTag("first"));
  const std::string second = coreArgument(uniqueTag("second"));
  ASSERT_EQ(start(tavrune::testsupport::kTestcoreBinary, first)->body, "");
  ASSERT_TRUE(eventually([&] { return pidsWithArgument(first).size() == 1; }));
  ASSERT_EQ(start(tavrune::testsupport::kTestcoreBinary, second)->body, "");
  EXPECT_TRUE(pidsWithArgument(first).empty())
      << "the first core was not ended before /start answered";
  ASSERT_TRUE(eventually([&] { return pidsWithArgument(second).size() == 1; }));

  const auto stop = post("/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, "");
  EXPECT_TRUE(pidsWithArgument(second).empty());
  EXPECT_EQ(post("/stop")->body, "");
}

TEST_F(V1Routes, AWrongOrMissingFileAnswersTheMismatchText) {
  const std::string admitted = sha256sumOf(tavrune::testsupport::kTestcoreBinary);
  const std::string other = "/usr/bin/true";
  EXPECT_EQ(start(other, "")->body,
            "The SHA256 hash of the program requesting execution is: " + sha256sumOf(other) +
                ". The helper program only allows execution of applications with the SHA256 "
                "hash: " +
                admitted + ".");
  EXPECT_EQ(start("/nonexistent/core", "")->body,
            "The SHA256 hash of the program requesting execution is: . The helper program only "
            "allows execution of applications with the SHA256 hash: " +
                admitted + ".");
  // A file that others may not read is answered as one that could not be read: the service
  // reads it with its own rights, and its digest is not the caller's to learn.
  const TempDir work;
  const std::filesystem::path own = work.path() / "own";
  std::filesystem::copy_file(other, own);
  std::filesystem::permissions(own, std::filesystem::perms::owner_all);
  EXPECT_EQ(start(own.string(), "")->body,
            "The SHA256 hash of the program requesting execution is: . The helper program only "
            "allows execution of applications with the SHA256 hash: " +
                admitted + ".");
}

// Copies of the admitted core start only where nobody but root and the service's user can change
// them or their folders; elsewhere the answer and the log name the first such place.
TEST_F(V1Routes, TheAdmittedCoreStartsOnlyWhereOthersCannotChangeIt) {
  namespace fs = std::filesystem;
  const TempDir work;
  const auto copyInto = [&](const fs::path& folder, fs::perms folderMode, fs::perms fileMode) {
    fs::create_directories(folder);
    fs::permissions(folder, folderMode);
    const fs::path copy = folder / "core";
    fs::copy_file(tavrune::testsupport::kTestcoreBinary, copy);
    fs::permissions(copy, fileMode);
    return copy;
  };
  const auto refusal = [](const fs::path& place) {
    return "The helper program only starts the admitted core from a location that only "
           "administrators can change; " +
           place.string() + " can be changed by others.";
  };
  const fs::perms open = fs::perms::all;
  const fs::perms usual = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;

  const std::string refused = coreArgument(uniqueTag("refused"));
  const fs::path inOpen = copyInto(work.path() / "open", open, usual);
  EXPECT_EQ(start(inOpen.string(), refused)->body, refusal(work.path() / "open"));
  EXPECT_TRUE(logsContain(refusal(work.path() / "open")));
  const fs::path writable = copyInto(work.path() / "mine", usual, usual | fs::perms::group_write);
  EXPECT_EQ(start(writable.string(), refused)->body, refusal(writable));
  const fs::path viaLink = work.path() / "mine" / "link";
  fs::create_symlink(inOpen, viaLink);
  // A link is refused as itself, wherever it leads.
  EXPECT_EQ(start(viaLink.string(), refused)->body, refusal(viaLink));
  EXPECT_TRUE(pidsWithArgument(refused).empty());

  // A folder of the service's own under a sticky one that everybody may write is fine.
  const fs::path sticky = work.path() / "sticky";
  fs::create_directory(sticky);
  fs::permissions(sticky, open | fs::perms::sticky_bit);
  const fs::path own = copyInto(sticky / "own", usual, usual);
  const std::string arg = coreArgument(uniqueTag("sticky"));
  EXPECT_EQ(start(own.string(), arg)->body, "");
  EXPECT_TRUE(eventually([&] { return pidsWithArgument(arg).size() == 1; }));
}

TEST_F(V1Routes, ACoreThatOutlivesTheServiceDoesNotKeepItFromStartingAgain) {
  const std::string tag = uniqueTag("outlives");
  const std::string arg = coreArgument(tag);
  ASSERT_EQ(start(tavrune::testsupport::kTestcoreBinary, arg)->body, "");
  ASSERT_TRUE(eventually([&] { return pidsWithArgument(arg).size() == 1; }));
  // Once its line is mirrored the core writes nothing more, so it cannot end of SIGPIPE.
  ASSERT_TRUE(eventually([&] { return logsHoldLine(tag); }));
  stopService();
  const auto survivors = pidsWithArgument(arg);
  leftovers_.insert(leftovers_.end(), survivors.begin(), survivors.end());
  EXPECT_EQ(survivors.size(), 1U) << "the core is expected to outlive the service";
  EXPECT_FALSE(portAnswers(kPort)) << "the core kept the service's port";
  startService();
  const auto ping = httpGet(kPort, "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

// /start does its work, hashing included, on a thread that serves nothing else: while it hashes a
// large file, every other client is answered, whichever connection loop serves it.
TEST_F(V1Routes, AStartStillHashingKeepsNoOtherClientWaiting) {
  const fs::path large = data_.path() / "large.bin";
  std::ofstream(large).close();
  fs::resize_file(large, std::uintmax_t{1} << 30);  // sparse: 1 GiB to hash, nothing on disk
  std::atomic<bool> startAnswered{false};
  std::thread starter([&] {
    (void)start(large.string(), "");
    startAnswered = true;
  });
  const auto serviceHoldsTheFile = [&] {
    std::error_code ec;
    for (const auto& fd :
         fs::directory_iterator("/proc/" + std::to_string(service_->pid()) + "/fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == large) return true;
    }
    return false;
  };
  const bool hashing = eventually(serviceHoldsTheFile);
  // Twice round every connection loop, one connection per request.
  const unsigned requests = 2 * std::max(1U, std::thread::hardware_concurrency()) + 2;
  for (unsigned i = 0; hashing && i < requests; ++i) {
    const auto ping = httpGet(kPort, "/ping");
    ASSERT_TRUE(ping) << "request " << i;
    EXPECT_EQ(ping->status, 200);
  }
  EXPECT_TRUE(hashing) << "the service never opened the file";
  EXPECT_FALSE(startAnswered) << "the hash ended before the other requests: nothing was shown";
  starter.join();
}

TEST_F(V1Routes, AFileSwappedWhileStartRunsNeverRunsTheOtherProgram) {
  SwappedCore swapped;
  const fs::path core = swapped.path();
  const fs::path marker = swapped.marker();
  int started = 0;
  int refused = 0;
  for (int i = 0; i < 150; ++i) {
    const auto answer = start(core.string(), marker.string());
    ASSERT_TRUE(answer);
    if (answer->body.empty()) {
      ++started;
    } else if (answer->body.find(core.string() + " can be changed by others.") !=
               std::string::npos) {
      // The held file was renamed over before its folders were examined: it lies nowhere.
    } else {
      ++refused;
      EXPECT_EQ(answer->body.rfind("The SHA256 hash of the program requesting execution is: ", 0),
                0U)
          << answer->body;
    }
  }
  (void)post("/stop");
  EXPECT_FALSE(fs::exists(marker)) << "a program other than the admitted core ran";
  EXPECT_GT(started, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tavrune::testing
