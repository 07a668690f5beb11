#include "watchdog/proxy_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/shared_files.h"
#include "platform/system.h"
#include "watchdog_test_support.h"

namespace tavrune::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RawRegistryValue;
using platform::RegistryAccess;
using testing::FakeUserRegistry;
using testsupport::kKey;
using testsupport::kMarker;
using testsupport::kSid;

// Builds a raw value of any type from UTF-16 units, low byte first, so u"a" becomes 61 00. No
// closing zero is added; a case that wants one writes it into the literal.
RawRegistryValue text(std::uint32_t type, std::u16string_view units) {
  RawRegistryValue value{type, {}};
  for (const char16_t u : units) {
    value.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
    value.data.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return value;
}

TEST(InternetSettingsPath, IsTheUsersSubkeyUnderHkeyUsers) {
  EXPECT_EQ(internetSettingsPath("S-1-5-21-1"),
            "S-1-5-21-1\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
}

// Only the type and size of a raw value decide whether it is read, and a value that does not fit
// counts as not set instead of failing the whole read. The key itself must exist.
TEST(ReadProxySettings, ReadsEachValueByItsOwnRules) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::function<void(FakeUserRegistry&)> arrange;
    ProxySettings expected;
  };
  // The s suffix keeps zeros inside a literal: u"a\0b\0\0"s has all five units, where the plain
  // literal would end at the first zero. A multi-string comes back joined by newlines, an
  // expandable one with its %X% untouched, and an empty text as not set. ProxyEnable is on for any
  // number but 0.
  const Case cases[] = {
      {"nothing set", [](auto&) {}, {std::nullopt, std::nullopt, false}},
      {"ProxyEnable REG_DWORD 1",
       [](FakeUserRegistry& r) { r.putDword(kKey, "ProxyEnable", 1); },
       {std::nullopt, std::nullopt, true}},
      {"ProxyEnable REG_DWORD 2",
       [](FakeUserRegistry& r) { r.putDword(kKey, "ProxyEnable", 2); },
       {std::nullopt, std::nullopt, true}},
      {"ProxyEnable REG_DWORD 0",
       [](FakeUserRegistry& r) { r.putDword(kKey, "ProxyEnable", 0); },
       {std::nullopt, std::nullopt, false}},
      {"ProxyEnable big-endian 00 00 00 01",
       [](FakeUserRegistry& r) {
         // A big-endian number is accepted as well as the usual REG_DWORD.
         r.put(kKey, "ProxyEnable", {5, {0, 0, 0, 1}});
       },
       {std::nullopt, std::nullopt, true}},
      {"ProxyEnable REG_SZ \"1\"",
       [](FakeUserRegistry& r) { r.put(kKey, "ProxyEnable", text(1, u"1\0"s)); },
       {std::nullopt, std::nullopt, false}},
      {"ProxyEnable REG_BINARY of 4 bytes",
       [](FakeUserRegistry& r) {
         // The same four bytes that would mean 1 in a REG_DWORD; the type alone makes them count
         // as off.
         r.put(kKey, "ProxyEnable", {3, {1, 0, 0, 0}});
       },
       {std::nullopt, std::nullopt, false}},
      {"ProxyEnable REG_DWORD of 8 bytes",
       [](FakeUserRegistry& r) {
         // The first four bytes would read as 1, but a number of the wrong length is not cut down
         // to fit.
         r.put(kKey, "ProxyEnable", {4, {1, 0, 0, 0, 0, 0, 0, 0}});
       },
       {std::nullopt, std::nullopt, false}},
      {"ProxyServer REG_SZ with its zero",
       [](FakeUserRegistry& r) { r.put(kKey, "ProxyServer", text(1, u"127.0.0.1:8080\0"s)); },
       {"127.0.0.1:8080", std::nullopt, false}},
      {"ProxyServer REG_SZ of only a zero",
       [](FakeUserRegistry& r) { r.put(kKey, "ProxyServer", text(1, u"\0"s)); },
       {std::nullopt, std::nullopt, false}},
      {"ProxyServer REG_MULTI_SZ a, b",
       [](FakeUserRegistry& r) { r.put(kKey, "ProxyServer", text(7, u"a\0b\0\0"s)); },
       {"a\nb", std::nullopt, false}},
      {"ProxyServer REG_EXPAND_SZ",
       [](FakeUserRegistry& r) { r.put(kKey, "ProxyServer", text(2, u"%X%:1\0"s)); },
       {"%X%:1", std::nullopt, false}},
      {"ProxyServer REG_DWORD",
       [](FakeUserRegistry& r) { r.putDword(kKey, "ProxyServer", 1); },
       {std::nullopt, std::nullopt, false}},
      {"ProxyServer REG_BINARY of text bytes",
       [](FakeUserRegistry& r) { r.put(kKey, "ProxyServer", text(3, u"a:1\0"s)); },
       {std::nullopt, std::nullopt, false}},
      {"AutoConfigURL set",
       [](FakeUserRegistry& r) { r.put(kKey, "AutoConfigURL", text(1, u"http://wpad/x.pac\0"s)); },
       {std::nullopt, "http://wpad/x.pac", false}},
      {"AutoConfigURL empty",
       [](FakeUserRegistry& r) { r.put(kKey, "AutoConfigURL", text(1, u""s)); },
       {std::nullopt, std::nullopt, false}},
      {"all three",
       [](FakeUserRegistry& r) {
         r.putDword(kKey, "ProxyEnable", 1);
         r.put(kKey, "ProxyServer", text(1, u"http=127.0.0.1:1;https=127.0.0.1:2\0"s));
         r.put(kKey, "AutoConfigURL", text(2, u"file:///p\0"s));
       },
       {"http=127.0.0.1:1;https=127.0.0.1:2", "file:///p", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserRegistry registry;
    // The key has to exist even for the case that sets nothing, as a missing key is a failure and
    // not empty settings.
    registry.createKey(kKey);
    c.arrange(registry);
    const auto settings = readProxySettings(registry, kSid);
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, c.expected);
    // One open for all three values, with no more than the right to read; the count after it shows
    // that the key is closed again.
    EXPECT_EQ(
        registry.opens(),
        (std::vector<std::pair<std::string, RegistryAccess>>{{kKey, RegistryAccess::QueryValue}}));
    EXPECT_EQ(registry.openKeys(), 0);
  }
}

// The failure must stay distinct from empty settings: those would read as a disabled proxy, and
// the ownership check would then forget the observation, which it keeps when the read fails.
TEST(ReadProxySettings, AKeyThatCannotBeOpenedIsAFailure) {
  FakeUserRegistry registry;  // the hive is not loaded
  const auto missing = readProxySettings(registry, kSid);
  ASSERT_FALSE(missing);
  // The system's code is passed on unchanged: 2 for a key that is not there, 5 for access denied.
  EXPECT_EQ(missing.error().code, 2);
  // Creates the key, so the next failure can only come from the refusal set up below it.
  registry.putDword(kKey, "ProxyEnable", 1);
  registry.failOpen(kKey, RegistryAccess::QueryValue, 5);
  const auto denied = readProxySettings(registry, kSid);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, 5);
}

// Sets up everything a cleanup may touch, with an observation for a second user beside the
// target's, so that a test can see when too much is forgotten.
class CleanProxyTest : public ::testing::Test {
 protected:
  CleanProxyTest() {
    registry_.putDword(kKey, "ProxyEnable", 1);
    registry_.putText(kKey, "ProxyServer", u"127.0.0.1:8080");
    registry_.putText(kKey, "AutoConfigURL", u"");
    files_.setFile(kMarker, "{}");
    memory_.observations.insertOrReplace(kSid, observation());
    memory_.observations.insertOrReplace("S-1-5-21-other", observation());
  }
  Observation observation() const {
    return {4242, "127.0.0.1:8080", "127.0.0.1", 8080, clock_.monotonicNow()};
  }
  // Counts back from the present, so the line shows exactly this age as long as the clock is not
  // moved before the cleanup.
  Clean target(std::optional<std::int64_t> pid, std::chrono::nanoseconds age) const {
    return Clean{pid, kSid, clock_.monotonicNow() - age};
  }
  // The message text comes from the system and may differ between machines, so the expected line
  // is rendered the same way instead of being written out.
  static std::string systemText(std::int64_t code) { return platform::renderOsError(code); }

  testing::FakeClock clock_;
  testing::FakeEnvironment env_{"ProgramData", "/pd"};
  testing::FakeSharedFiles files_;
  FakeUserRegistry registry_;
  testing::FakeInternetOptions internet_;
  MarkerFiles markers_{env_, files_, "Tavrune"};
  WatchdogMemory memory_;
  testsupport::RecordedLines lines_;
  ProxyCleaner cleaner_{clock_, registry_, internet_, markers_, memory_, lines_.writer()};
};

TEST_F(CleanProxyTest, SwitchesTheProxyOffAndForgetsTheResidue) {
  // Kept to show that only ProxyEnable is changed; the address and the script setting stay as the
  // user has them.
  const auto serverBefore = registry_.value(kKey, "ProxyServer");
  const auto autoConfigBefore = registry_.value(kKey, "AutoConfigURL");
  // A pending record of another user is emptied too.
  (void)memory_.pending.confirmOrReplace({"S-1-5-21-other", "x", clock_.monotonicNow()}, 30s);

  // 12,345,678,901 ns is 12345.678901 ms, and the line shows 12345: the fraction is cut off, not
  // rounded.
  cleaner_.cleanProxy(target(4242, 12'345'678'901ns), "after-confirmation");

  EXPECT_EQ(lines_.lines(), std::vector<std::string>{"cleaned ProxyEnable=0 (after-confirmation): "
                                                     "observed alive 12345ms ago pid=4242"});
  // The value is written as a REG_DWORD of 0, not deleted.
  EXPECT_EQ(registry_.value(kKey, "ProxyEnable"), (RawRegistryValue{4, {0, 0, 0, 0}}));
  EXPECT_EQ(registry_.value(kKey, "ProxyServer"), serverBefore);
  EXPECT_EQ(registry_.value(kKey, "AutoConfigURL"), autoConfigBefore);
  // The comparison covers the order too: 39 has to come before 37.
  EXPECT_EQ(internet_.options(), (std::vector<std::uint32_t>{39, 37}));
  EXPECT_FALSE(files_.exists(kMarker));
  EXPECT_EQ(memory_.observations.lookup(kSid), std::nullopt);
  EXPECT_TRUE(memory_.observations.lookup("S-1-5-21-other").has_value());
  // Unlike a bail of the ownership check, a cleanup does not look at whose suspicion it is.
  EXPECT_EQ(memory_.pending.peek(), std::nullopt);
  // The key is opened once and only for writing. The cleaner does not read the settings again, so
  // deciding that they are a leftover is up to the caller.
  EXPECT_EQ(
      registry_.opens(),
      (std::vector<std::pair<std::string, RegistryAccess>>{{kKey, RegistryAccess::SetValue}}));
  EXPECT_EQ(registry_.openKeys(), 0);
}

TEST_F(CleanProxyTest, ThePidAndTheAgeAsTheLineShowsThem) {
  struct Case {
    std::optional<std::int64_t> pid;
    std::chrono::nanoseconds age;
    const char* mode;
    const char* expected;
  };
  // A missing pid is shown as "?" while 0 and negative ones are printed as they are, up to the
  // largest 64-bit value. 999,999 ns is still 0 ms.
  const Case cases[] = {
      {std::nullopt, 0ns, "direct", "cleaned ProxyEnable=0 (direct): observed alive 0ms ago pid=?"},
      {-3, 999'999ns, "direct", "cleaned ProxyEnable=0 (direct): observed alive 0ms ago pid=-3"},
      {0, 1ms, "direct", "cleaned ProxyEnable=0 (direct): observed alive 1ms ago pid=0"},
      {INT64_MAX, 301s, "after-confirmation",
       "cleaned ProxyEnable=0 (after-confirmation): observed alive 301000ms ago "
       "pid=9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    lines_.clear();
    // The first pass has already removed the marker and the observation, yet the later ones write
    // full lines: pid and age come from the target, not from the memory.
    cleaner_.cleanProxy(target(c.pid, c.age), c.mode);
    EXPECT_EQ(lines_.lines(), std::vector<std::string>{c.expected});
  }
}

TEST_F(CleanProxyTest, AFailedOpenOrWriteChangesNothingElse) {
  struct Case {
    const char* name;
    std::function<void(FakeUserRegistry&)> arrange;
    std::int64_t code;
  };
  const Case cases[] = {
      {"hive not loaded",
       [](FakeUserRegistry& r) { r.failOpen(kKey, RegistryAccess::SetValue, 2); }, 2},
      {"no right to write", [](FakeUserRegistry& r) { r.failWrites(5); }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A registry of its own for each case, so that the failure set up for one does not carry over.
    // The files and the memory are shared, which works only because a failed cleanup leaves them
    // as they were.
    FakeUserRegistry registry;
    registry.putDword(kKey, "ProxyEnable", 1);
    c.arrange(registry);
    ProxyCleaner cleaner{clock_, registry, internet_, markers_, memory_, lines_.writer()};
    (void)memory_.pending.confirmOrReplace({kSid, "127.0.0.1:8080", clock_.monotonicNow()}, 30s);
    lines_.clear();

    // The write comes before every other step. If the observation were forgotten first, a failure
    // here would leave the proxy on with nothing for a later check to go by.
    cleaner.cleanProxy(target(std::nullopt, 5s), "direct");

    EXPECT_EQ(lines_.lines(),
              std::vector<std::string>{"cleanup failed (direct) pid=?: " + systemText(c.code)});
    // Checks the ending against fixed text, since the line above takes its expected message from
    // the same function that may have produced it.
    EXPECT_TRUE(lines_.lines()[0].ends_with(" (os error " + std::to_string(c.code) + ")"));
    EXPECT_EQ(registry.value(kKey, "ProxyEnable"), (RawRegistryValue{4, {1, 0, 0, 0}}));
    EXPECT_TRUE(internet_.options().empty());
    EXPECT_TRUE(files_.exists(kMarker));
    EXPECT_TRUE(memory_.observations.lookup(kSid).has_value());
    EXPECT_TRUE(memory_.pending.peek().has_value());
    // The key must be closed on the failing paths too, above all when the open succeeded and the
    // write did not.
    EXPECT_EQ(registry.openKeys(), 0);
  }
}

TEST_F(CleanProxyTest, AMarkerThatCannotBeDeletedDoesNotStopTheRest) {
  // The proxy is already off when the deletion fails, so the line still reports success and the
  // observation is forgotten even though the marker stays.
  files_.failRemove(platform::osError(5));
  cleaner_.cleanProxy(target(1, 2ms), "direct");
  EXPECT_EQ(lines_.lines(), std::vector<std::string>{
                                "cleaned ProxyEnable=0 (direct): observed alive 2ms ago pid=1"});
  EXPECT_TRUE(files_.exists(kMarker));
  EXPECT_EQ(memory_.observations.lookup(kSid), std::nullopt);
}

// The marker folder is writable by ordinary users: a link planted as proxy_owner.json is removed
// itself, and nothing is deleted through a data folder that is itself a link.
class CleanProxyOnDisk : public ::testing::Test {
 protected:
  // The random suffix keeps runs at the same time out of each other's folders. ProgramData is set
  // only here, after markers_ was built, which works because the path is looked up when it is
  // needed.
  CleanProxyOnDisk() {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("tavrune-clean-" + std::to_string(random()));
    fs::create_directories(base_ / "victim");
    std::ofstream(base_ / "victim/secret.txt") << "precious";
    env_.set("ProgramData", base_.string());
    registry_.putDword(kKey, "ProxyEnable", 1);
  }
  // The error_code form does not throw, which matters in a destructor. remove_all deletes links
  // themselves and does not follow them.
  ~CleanProxyOnDisk() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  void clean() {
    ProxyCleaner cleaner{clock_, registry_, internet_, markers_, memory_, lines_.writer()};
    cleaner.cleanProxy(Clean{1, kSid, clock_.monotonicNow()}, "direct");
  }
  // A deleted file gives an empty string, so comparing with the written text also shows that the
  // file is still there.
  std::string secret() const {
    std::ifstream in(base_ / "victim/secret.txt");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path base_;
  testing::FakeClock clock_;
  testing::FakeEnvironment env_;
  FakeUserRegistry registry_;
  testing::FakeInternetOptions internet_;
  MarkerFiles markers_{env_, platform::realSystem().sharedFiles, "Tavrune"};
  WatchdogMemory memory_;
  testsupport::RecordedLines lines_;
};

TEST_F(CleanProxyOnDisk, RemovesTheRealMarkerFile) {
  fs::create_directories(base_ / "Tavrune");
  std::ofstream(base_ / "Tavrune/proxy_owner.json") << "{}";
  clean();
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "Tavrune/proxy_owner.json")));
  EXPECT_EQ(lines_.lines().size(), 1U);
}

TEST_F(CleanProxyOnDisk, ALinkedMarkerIsRemovedButNotItsTarget) {
  fs::create_directories(base_ / "Tavrune");
  fs::create_symlink(base_ / "victim/secret.txt", base_ / "Tavrune/proxy_owner.json");
  clean();
  // symlink_status looks at the link itself. A plain exists() follows it, and would report a link
  // whose target was deleted as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "Tavrune/proxy_owner.json")));
  EXPECT_EQ(secret(), "precious");
}

TEST_F(CleanProxyOnDisk, NothingIsDeletedThroughALinkedDataFolder) {
  // The planted folder holds a file of the marker's name that is not the service's to delete.
  std::ofstream(base_ / "victim/proxy_owner.json") << "someone else's";
  // Makes the data folder itself the link, so the marker's path leads to the file of the same name
  // inside the victim folder.
  fs::create_directory_symlink(base_ / "victim", base_ / "Tavrune");
  clean();
  EXPECT_TRUE(fs::exists(base_ / "victim/proxy_owner.json"));
  EXPECT_EQ(secret(), "precious");
  // The cleanup itself went through; only the deletion was refused.
  EXPECT_EQ(lines_.lines(), std::vector<std::string>{
                                "cleaned ProxyEnable=0 (direct): observed alive 0ms ago pid=1"});
}

}  // namespace
}  // namespace tavrune::watchdog
