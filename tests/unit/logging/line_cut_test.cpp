/*
 * Runs each row of a table through cutLine and appendCutLine, which must agree: lines of up to
 * 4096 bytes stay whole, and longer ones are cut, on a character boundary if they have one, with a
 * note of how many bytes went.
 */
#include "logging/line_cut.h"

#include <gtest/gtest.h>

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
                std::string(4096, 's') + " ... [16773120 bytes cut]"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tavrune::logging
