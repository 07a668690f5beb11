#pragma once
// What the Windows check programs of the Wine suite share: the count of failed checks, notes and
// failures printed as they happen, and the text and code of a result for the messages.
//
// Thread safety: none; the checks run on the program's main thread.

#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrune::wine_checks {

inline int failures = 0;

// An observed value worth seeing in the log of a passing run.
inline void note(const std::string& what) {
  std::printf("note: %s\n", what.c_str());
}

inline void check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::printf("FAILED: %s\n", what.c_str());
}

// "ok", or the failure's text, of a Result or a Status.
template <typename R>
std::string errorOf(const R& r) {
  return r.ok() ? "ok" : r.error().text;
}

// 0, or the failure's code.
template <typename R>
std::int64_t codeOf(const R& r) {
  return r.ok() ? 0 : r.error().code;
}

}  // namespace tavrune::wine_checks
