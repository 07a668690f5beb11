#include "logging/line_cut.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tavrune::logging {
namespace {

// name also becomes the end of the test's name, so it has to be unique and free of spaces.
struct CutCase {
  const char* name;
  std::string line;
  std::string expected;
};

const std::string k4095(4095, 'a');
const std::string k4096(4096, 'a');
const std::string kEuro = "\xE2\x82\xAC";       // three bytes
const std::string kEmoji = "\xF0\x9F\x98\x80";  // four bytes
// There is no character start to back up to, so the cut stays at 4096 and drops 4 of the 4100
// bytes.
const std::string kNotUtf8(4100, '\x80');       // continuation bytes only

class LineCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(LineCut, KeepsShortLinesAndCutsLongOnesOnACharacterBoundary) {
  const CutCase& c = GetParam();
  EXPECT_EQ(cutLine(c.line), c.expected);
  std::string appended = "prefix ";
  // Text already in the string does not count towards the 4096 bytes.
  appendCutLine(appended, c.line);
  EXPECT_EQ(appended, "prefix " + c.expected);
  // This bound covers the note as well as the kept text.
  EXPECT_LE(cutLine(c.line).size(), kMaxCutLineBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineCut,
    ::testing::Values(
        CutCase{"Empty", "", ""}, CutCase{"Short", "[helper] x", "[helper] x"},
        CutCase{"ExactlyTheBound", k4096, k4096},
        CutCase{"OneByteOver", k4096 + "b", k4096 + " ... [1 bytes cut]"},
        // The cut would fall inside a character: the whole character goes.
        CutCase{"TwoByteCharacterAcrossTheBound", k4095 + "\xC3\xA9", k4095 + " ... [2 bytes cut]"},
        CutCase{"ThreeByteCharacterAcrossTheBound", std::string(4094, 'a') + kEuro + "z",
                std::string(4094, 'a') + " ... [4 bytes cut]"},
        CutCase{"FourByteCharacterAcrossTheBound", std::string(4093, 'a') + kEmoji + "z",
                std::string(4093, 'a') + " ... [5 bytes cut]"},
        CutCase{"CharacterEndingAtTheBound", std::string(4093, 'a') + kEuro + "z",
                std::string(4093, 'a') + kEuro + " ... [1 bytes cut]"},
        CutCase{"NotUtf8IsCutAtTheBound", kNotUtf8,
                kNotUtf8.substr(0, 4096) + " ... [4 bytes cut]"},
        CutCase{"Megabytes", std::string(16 << 20, 's'),
                std::string(4096, 's') + " ... [16773120 bytes cut]"},
        // The line is escaped first and then cut: an escape is kept whole or not at all, and the
        // count is of escaped bytes.
        CutCase{"EscapeEndingAtTheBound", std::string(4094, 'a') + "\n",
                std::string(4094, 'a') + "\\n"},
        CutCase{"EscapeEndingAtTheBoundThenMore", std::string(4094, 'a') + "\nb",
                std::string(4094, 'a') + "\\n ... [1 bytes cut]"},
        CutCase{"TwoByteEscapeAcrossTheBound", k4095 + "\r", k4095 + " ... [2 bytes cut]"},
        CutCase{"FourByteEscapeAcrossTheBound", std::string(4093, 'a') + "\x1b[2J",
                std::string(4093, 'a') + " ... [7 bytes cut]"},
        CutCase{"FourByteEscapeEndingAtTheBound",
                std::string(4092, 'a') + std::string(1, '\0') + "z",
                std::string(4092, 'a') + "\\x00 ... [1 bytes cut]"},
        CutCase{"CharacterAfterAnEscapeAcrossTheBound", std::string(4092, 'a') + "\t" + kEuro + "z",
                std::string(4092, 'a') + "\\t ... [4 bytes cut]"},
        // Four times the bound once escaped: still one line within the bound.
        CutCase{"ControlBytesOnly", std::string(4096, '\x01'),
                [] {
                  std::string kept;
                  for (int i = 0; i < 1024; ++i)
                    kept += "\\x01";
                  return kept + " ... [12288 bytes cut]";
                }()},
        CutCase{"MegabytesOfLineFeeds", std::string(1 << 20, '\n'),
                [] {
                  std::string kept;
                  for (int i = 0; i < 2048; ++i)
                    kept += "\\n";
                  return kept + " ... [2093056 bytes cut]";
                }()}),
    [](const auto& p) { return std::string(p.param.name); });

struct EscapeCase {
  const char* name;
  std::string text;
  std::string expected;
};

class LineEscape : public ::testing::TestWithParam<EscapeCase> {};

// No byte of a caller's text can end a log line or reach a terminal as a control: each control
// byte is written as a visible escape, everything else as it came.
TEST_P(LineEscape, WritesControlBytesVisiblyAndKeepsEverythingElse) {
  const EscapeCase& c = GetParam();
  std::string escaped = "prefix ";
  appendEscaped(escaped, c.text);
  EXPECT_EQ(escaped, "prefix " + c.expected);
  EXPECT_EQ(cutLine(c.text), c.expected);
  // Escaping what is escaped changes nothing, so a line may pass several writers.
  std::string again;
  appendEscaped(again, c.expected);
  EXPECT_EQ(again, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LineEscape,
    ::testing::Values(
        EscapeCase{"LineFeed", "session\n2020-01-01T00:00:00.000Z\t[helper] FORGED",
                   "session\\n2020-01-01T00:00:00.000Z\\t[helper] FORGED"},
        EscapeCase{"CarriageReturnLineFeed", "a\r\nb", "a\\r\\nb"},
        EscapeCase{"CarriageReturn", "shown\rhidden", "shown\\rhidden"},
        EscapeCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
        EscapeCase{"Escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        EscapeCase{"TabInside", "key\tvalue", "key\\tvalue"},
        EscapeCase{"Delete", "del\x7f", "del\\x7f"},
        EscapeCase{
            "EveryControlByte",
            [] {
              std::string text;
              for (int b = 0; b < 0x20; ++b)
                text += static_cast<char>(b);
              return text + '\x7f';
            }(),
            "\\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0b\\x0c\\r\\x0e\\x0f"
            "\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f"
            "\\x7f"},
        EscapeCase{"PrintableAsciiKept", " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~",
                   " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
        EscapeCase{"Utf8Kept",
                   "Gr\xC3\xBC\xC3\x9F"
                   "e \xE2\x9C\x93 \xF0\x9F\x98\x80",
                   "Gr\xC3\xBC\xC3\x9F"
                   "e \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        EscapeCase{"NotUtf8Kept", "\x80\xFF\xC3", "\x80\xFF\xC3"},
        // JSON holds no raw control byte: a decision line keeps its own escaping, and a
        // backslash the caller wrote is not doubled.
        EscapeCase{"JsonEscapesKept", R"({"sessionPrefix":"a\nb\u001b\\"})",
                   R"({"sessionPrefix":"a\nb\u001b\\"})"},
        EscapeCase{"Empty", "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// Lines are searched for control bytes several bytes at a time: every byte value, at every place
// within and across those steps, between neighbours that are not control bytes but lie next to
// them (space, tilde, 0x80, 0xff), is escaped exactly when it is a control byte.
TEST(LineEscapeScan, FindsEveryControlByteWhereverItStands) {
  const std::string filler =
      "~ \x80\xff"
      "a~ \x80\xff"
      "b~ \x80\xff"
      "c~ \x80\xff"
      "d";
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    std::string expected(1, byte);
    if (value < 0x20 || value == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", value);
      expected = byte == '\t' ? "\\t" : byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : hex;
    }
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << "byte " << value << " at " << at);
      std::string line = filler;
      line.insert(at, 1, byte);
      std::string escaped = filler;
      escaped.insert(at, expected);
      EXPECT_EQ(cutLine(line), escaped);
      std::string appended;
      appendEscaped(appended, line);
      EXPECT_EQ(appended, escaped);
    }
  }
}

}  // namespace
}  // namespace tavrune::logging
