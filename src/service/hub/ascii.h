#pragma once
// ASCII text helpers for HTTP header names and values, which compare without regard to letter
// case only in the ASCII range and are padded with spaces and tabs.
//
// Thread safety: pure functions.

#include <algorithm>
#include <string_view>

namespace tavrune::hub {

[[nodiscard]] constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal once ASCII letters are folded to lower case.
[[nodiscard]] constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// `text` without leading and trailing spaces and horizontal tabs.
[[nodiscard]] constexpr std::string_view trimSpacesAndTabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace tavrune::hub
