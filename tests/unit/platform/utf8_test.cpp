// The UTF-8 check that image paths must pass, and the cut of logged texts at a code point.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrune::platform {
namespace {

TEST(Utf8Check, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"/usr/bin/core", true},
      {"\xc3\xa9", true},              // U+00E9
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xef\xbf\xbf", true},          // U+FFFF
      {"\xf0\x9d\x84\x9e", true},      // U+1D11E
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\xff", false},                 // never a UTF-8 byte
      {"\x80", false},                 // continuation without a lead
      {"\xc0\xaf", false},             // overlong '/'
      {"\xc1\xbf", false},             // overlong
      {"\xe0\x80\xaf", false},         // overlong '/'
      {"\xf0\x8f\xbf\xbf", false},     // overlong U+FFFF
      {"\xed\xa0\x80", false},         // surrogate U+D800
      {"\xed\xbf\xbf", false},         // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xf5\x80\x80\x80", false},     // lead above U+10FFFF
      {"core\xe2\x82", false},         // truncated at the end
      {"\xc3\x28", false},             // continuation missing
      {"\xe2\x28\xa1", false},         // middle byte not a continuation
      {"\xf0\x9d\x84\x28", false},     // last byte not a continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
  }
}

TEST(Utf8Cut, KeepsTheFirstCodePointsWhole) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 4, "abc"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},     // U+00E9
      {"a\xe2\x82\xac\xf0\x9d\x84\x9ez", 2, "a\xe2\x82\xac"},  // U+20AC, U+1D11E
      {"a\xe2\x82\xac\xf0\x9d\x84\x9ez", 3, "a\xe2\x82\xac\xf0\x9d\x84\x9e"},
      // Not checked: a stray continuation byte goes with the code point before it.
      {"a\x80\x80yz", 2, "a\x80\x80y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " " + std::to_string(c.count));
    EXPECT_EQ(firstCodePoints(c.text, c.count), c.kept);
  }
}

}  // namespace
}  // namespace tavrune::platform
