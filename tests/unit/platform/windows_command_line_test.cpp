// The core's Windows command line: the quoting of its one argument, and the refusal of NUL.
#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::platform {
namespace {

using namespace std::string_literals;

constexpr std::string_view kPath = R"(C:\Program Files\Tavrune\core.exe)";
// The path in quotes and one blank. It must stay in step with kPath, as the round-trip test below
// cuts off this many characters before parsing the rest.
constexpr std::string_view kPrefix = R"("C:\Program Files\Tavrune\core.exe" )";

struct Quoting {
  const char* name;
  std::string arg;
  // What must follow kPrefix, with the enclosing quotes where the argument needs them.
  std::string written;
};

class CommandLineQuoting : public ::testing::TestWithParam<Quoting> {};

TEST_P(CommandLineQuoting, WritesTheArgumentAfterTheQuotedPath) {
  const auto line = windowsCommandLine(kPath, GetParam().arg);
  ASSERT_TRUE(line.ok()) << line.error().text;
  EXPECT_EQ(*line, std::string(kPrefix) + GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineQuoting,
    ::testing::Values(
        Quoting{"Empty", "", R"("")"}, Quoting{"Plain", "run", "run"},
        Quoting{"Space", "two words", R"("two words")"}, Quoting{"OnlySpace", " ", R"(" ")"},
        Quoting{"Tab", "a\tb", "\"a\tb\""}, Quoting{"NewlineIsNotASeparator", "a\nb", "a\nb"},
        Quoting{"Quote", R"(say"hi)", R"(say\"hi)"},
        Quoting{"QuoteInEnclosed", R"(say "hi")", R"("say \"hi\"")"},
        Quoting{"OnlyQuote", R"(")", R"(\")"},
        Quoting{"BackslashesElsewhereStay", R"(C:\dir\sub)", R"(C:\dir\sub)"},
        Quoting{"BackslashesInEnclosedStay", R"(C:\my dir\sub)", R"("C:\my dir\sub")"},
        Quoting{"BackslashBeforeQuote", R"(a\"b)", R"(a\\\"b)"},
        Quoting{"TwoBackslashesBeforeQuote", R"(a\\"b)", R"(a\\\\\"b)"},
        Quoting{"BackslashBeforeQuoteEnclosed", R"(a b\"c)", R"("a b\\\"c")"},
        Quoting{"TrailingBackslashNotEnclosed", R"(dir\)", R"(dir\)"},
        Quoting{"TrailingBackslashesNotEnclosed", R"(dir\\)", R"(dir\\)"},
        Quoting{"TrailingBackslashEnclosed", R"(my dir\)", R"("my dir\\")"},
        Quoting{"TrailingBackslashesEnclosed", R"(my dir\\)", R"("my dir\\\\")"},
        Quoting{"OnlyBackslashes", R"(\\)", R"(\\)"},
        Quoting{"TrailingQuoteEnclosed", R"(a "b")", R"("a \"b\"")"},
        Quoting{"Utf8CopiedUnchanged", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        Quoting{"JsonConfig", R"({"listen":"127.0.0.1:1080", "dir":"C:\\x\\"})",
                R"("{\"listen\":\"127.0.0.1:1080\", \"dir\":\"C:\\x\\\\\"}")"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(CommandLine, CopiesThePathAsItStandsInsideQuotes) {
  // Backslashes in the path are not doubled, and the path gets its quotes even when it holds no
  // blank.
  EXPECT_EQ(windowsCommandLine(R"(\\?\C:\core.exe)", "x").value(), R"("\\?\C:\core.exe" x)");
  EXPECT_EQ(windowsCommandLine("core.exe", "").value(), R"("core.exe" "")");
}

TEST(CommandLine, RefusesANulInThePathOrTheArgument) {
  // The s suffix keeps what follows a NUL: "a\0b"s has three characters, where a plain literal
  // would end after the first.
  for (const auto& [path, arg] : std::vector<std::pair<std::string, std::string>>{
           {std::string(kPath), "a\0b"s},
           {std::string(kPath), "\0"s},
           {"C:\\core.exe\0.txt"s, "run"},
       }) {
    const auto line = windowsCommandLine(path, arg);
    ASSERT_FALSE(line.ok()) << *line;
    EXPECT_EQ(line.error().code, 0);
    EXPECT_EQ(line.error().text, kNulInCommandLineText);
  }
}

// The argument part of a command line split the way CommandLineToArgvW and the C runtime do:
// 2n backslashes and a quote give n backslashes and toggle quoting, 2n+1 backslashes and a quote
// give n backslashes and a literal quote, other backslashes are literal, and unquoted blanks
// separate arguments.
std::vector<std::string> parseArguments(std::string_view text) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    if (i == text.size()) return args;
    std::string arg;
    bool quoted = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        // For three backslashes and a quote n is 3: one backslash is kept and the odd one makes
        // the quote literal. The continue leaves i on that quote, and the loop's ++i steps past
        // it.
        std::size_t n = 0;
        while (i < text.size() && text[i] == '\\')
          ++n, ++i;
        if (i < text.size() && text[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            continue;
          }
        } else {
          arg.append(n, '\\');
        }
        // i is already on the character after the backslashes, so step back for the loop's ++i to
        // land on it; without this a quote after an even run would not toggle quoted.
        --i;
        continue;
      }
      // A quote adds no character, so "" leaves arg empty, and it is still pushed as an argument.
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      arg += c;
    }
    args.push_back(std::move(arg));
  }
}

// Every argument of up to six characters from the characters that quoting cares about comes back
// as exactly one argument, unchanged.
TEST(CommandLine, EveryShortArgumentParsesBackAsOneUnchangedArgument) {
  // Five characters and lengths 0 to 6 make 1 + 5 + 25 + 125 + 625 + 3125 + 15625 = 19531
  // arguments; each layer is the one before with one character added.
  constexpr std::string_view kAlphabet = "a \t\"\\";
  std::vector<std::string> layer{""};
  for (int length = 0; length <= 6; ++length) {
    std::vector<std::string> next;
    for (const auto& arg : layer) {
      const auto line = windowsCommandLine(kPath, arg);
      ASSERT_TRUE(line.ok());
      ASSERT_TRUE(line->starts_with(kPrefix)) << *line;
      const auto args = parseArguments(std::string_view(*line).substr(kPrefix.size()));
      ASSERT_EQ(args, std::vector<std::string>{arg}) << "line: " << *line;
      for (const char c : kAlphabet)
        next.push_back(arg + c);
    }
    layer = std::move(next);
  }
}

}  // namespace
}  // namespace tavrune::platform
