// The core's environment: PATH replaced whatever its spelling and wherever it is, everything else
// kept; the Windows block, the PATH values and the folder of a Windows final path.
#include "platform/child_environment.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::platform {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr std::u16string_view kWindowsPath = u"C:\\Windows\\System32;C:\\Core";
constexpr std::string_view kPosixPath = "/usr/sbin:/usr/bin:/sbin:/bin:/opt/core";

struct Replacement {
  const char* name;
  std::vector<std::u16string_view> entries;
  std::vector<std::u16string> expected;
};

void PrintTo(const Replacement& replacement, std::ostream* out) {
  *out << replacement.name;
}

class WindowsPathReplacement : public ::testing::TestWithParam<Replacement> {};

TEST_P(WindowsPathReplacement, KeepsEveryOtherEntryInItsPlace) {
  EXPECT_EQ(withPathReplaced(GetParam().entries, kWindowsPath, NameCase::Ignored),
            GetParam().expected);
}

const std::u16string kPathEntry = u"PATH="s + std::u16string(kWindowsPath);

INSTANTIATE_TEST_SUITE_P(
    Environments, WindowsPathReplacement,
    ::testing::Values(
        Replacement{"PathSpelling",
                    {u"ALLUSERSPROFILE=C:\\ProgramData", u"Path=C:\\Tools;C:\\Windows",
                     u"PATHEXT=.COM;.EXE", u"SystemRoot=C:\\Windows"},
                    {u"ALLUSERSPROFILE=C:\\ProgramData", kPathEntry, u"PATHEXT=.COM;.EXE",
                     u"SystemRoot=C:\\Windows"}},
        Replacement{"LowerCase",
                    {u"path=C:\\Tools", u"windir=C:\\Windows"},
                    {kPathEntry, u"windir=C:\\Windows"}},
        Replacement{"SeveralSpellingsLeaveOne",
                    {u"PATH=C:\\a", u"Q=1", u"path=C:\\b", u"pAtH=C:\\c"},
                    {kPathEntry, u"Q=1"}},
        Replacement{"NoPathGoesBeforePathext",
                    {u"A=1", u"PATHEXT=.EXE", u"Z=2"},
                    {u"A=1", kPathEntry, u"PATHEXT=.EXE", u"Z=2"}},
        Replacement{"NoPathSortedWithoutCase",
                    {u"os=Windows_NT", u"windir=C:\\Windows"},
                    {u"os=Windows_NT", kPathEntry, u"windir=C:\\Windows"}},
        Replacement{
            "NoPathAtTheEnd", {u"A=1", u"OS=Windows_NT"}, {u"A=1", u"OS=Windows_NT", kPathEntry}},
        Replacement{"Empty", {}, {kPathEntry}},
        Replacement{"EmptyValues", {u"EMPTY=", u"PATH=", u"X="}, {u"EMPTY=", kPathEntry, u"X="}},
        Replacement{
            "LooksLikePathButIsNot",
            {u"PATHEXT=.EXE", u"PATH_EXTRA=C:\\x", u"MYPATH=C:\\y", u"X=PATH=C:\\z", u"PAT=C:\\w"},
            {kPathEntry, u"PATHEXT=.EXE", u"PATH_EXTRA=C:\\x", u"MYPATH=C:\\y", u"X=PATH=C:\\z",
             u"PAT=C:\\w"}},
        Replacement{"DriveFoldersAndOddEntriesKept",
                    {u"=C:=C:\\Windows\\System32", u"=ExitCode=00000000", u"ODD", u"PATH=C:\\x"},
                    {u"=C:=C:\\Windows\\System32", u"=ExitCode=00000000", u"ODD", kPathEntry}},
        Replacement{
            "NotUtf16KeptAsItIs", {u"A=\xd800", u"Path=\xdc00"}, {u"A=\xd800", kPathEntry}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PosixPathReplacement, NamesKeepTheirCase) {
  const std::vector<std::string_view> entries{"HOME=/root", "Path=/tmp/a", "PATH=/tmp/b",
                                              "PATHEXT=x", "PATH=/tmp/c"};
  EXPECT_EQ(withPathReplaced(entries, kPosixPath, NameCase::Sensitive),
            (std::vector<std::string>{"HOME=/root", "Path=/tmp/a",
                                      "PATH=" + std::string(kPosixPath), "PATHEXT=x"}));
  const std::vector<std::string_view> without{"HOME=/root", "path=/tmp/a", "USER=u"};
  EXPECT_EQ(withPathReplaced(without, kPosixPath, NameCase::Sensitive),
            (std::vector<std::string>{"HOME=/root", "PATH=" + std::string(kPosixPath),
                                      "path=/tmp/a", "USER=u"}));
}

TEST(EnvironmentBlock, EachEntryEndsWithNulAndTheBlockWithOneMore) {
  const std::vector<std::u16string> entries{u"A=1", u"B=", u"=C:=C:\\"};
  EXPECT_EQ(environmentBlock(entries), u"A=1\0B=\0=C:=C:\\\0\0"s);
  EXPECT_EQ(environmentBlock({}), u"\0\0"s);
}

TEST(EnvironmentBlock, EntriesAreReadUpToTheEmptyOne) {
  EXPECT_EQ(environmentBlockEntries(u"A=1\0B=\0=C:=C:\\\0\0"sv),
            (std::vector<std::u16string_view>{u"A=1", u"B=", u"=C:=C:\\"}));
  EXPECT_EQ(environmentBlockEntries(u"A=1\0\0B=2\0\0"sv),
            (std::vector<std::u16string_view>{u"A=1"}));
  EXPECT_EQ(environmentBlockEntries(u"A=1"sv), (std::vector<std::u16string_view>{u"A=1"}));
  EXPECT_TRUE(environmentBlockEntries(u"\0\0"sv).empty());
  EXPECT_TRUE(environmentBlockEntries(u""sv).empty());
}

TEST(CorePath, WindowsNamesTheSystemFoldersThenTheCoresFolder) {
  EXPECT_EQ(windowsCorePath(u"C:\\Windows", u"C:\\Program Files\\Tavrune").value(),
            u"C:\\Windows\\System32;C:\\Windows;C:\\Windows\\System32\\Wbem;"
            u"C:\\Program Files\\Tavrune");
  for (const auto& [windows, core] :
       {std::pair{u"C:\\Windows"sv, u"C:\\a;b"sv}, std::pair{u"C:\\Win;dows"sv, u"C:\\a"sv}}) {
    const auto path = windowsCorePath(windows, core);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().text, kSeparatorInFolderText);
  }
}

TEST(CorePath, PosixNamesTheSystemFoldersThenTheCoresFolderWhenKnown) {
  EXPECT_EQ(posixCorePath(std::nullopt).value(), "/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(posixCorePath("/opt/core").value(), kPosixPath);
  const auto split = posixCorePath("/opt/a:b");
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error().text, kSeparatorInFolderText);
}

TEST(WindowsFolderOf, IsTheFolderOfAFinalPathOnADrive) {
  EXPECT_EQ(windowsFolderOf(u"\\\\?\\C:\\Program Files\\Tavrune\\core.exe").value(),
            u"C:\\Program Files\\Tavrune");
  EXPECT_EQ(windowsFolderOf(u"\\\\?\\z:\\tmp\\core dir\\testcore.exe").value(),
            u"z:\\tmp\\core dir");
  EXPECT_EQ(windowsFolderOf(u"\\\\?\\C:\\core.exe").value(), u"C:\\");
  for (const auto path : {u"\\\\?\\UNC\\server\\share\\core.exe"sv, u"C:\\dir\\core.exe"sv,
                          u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\core.exe"sv,
                          u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\core.exe"sv,
                          u"\\\\?\\C:\\"sv, u"\\\\?\\C:core.exe"sv, u""sv}) {
    const auto folder = windowsFolderOf(path);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().text, kNotOnADriveText);
  }
}

}  // namespace
}  // namespace tavrune::platform
