#pragma once
// The one way a fuzz target reports a broken property: print what broke and abort, which
// libFuzzer records as a crash together with the input that caused it.
//
// Thread safety: may be called from any thread.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavrune::fuzzing {

// Aborts with `what` (and `detail`, when given) on standard error unless `holds`.
inline void fuzzCheck(bool holds, std::string_view what, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace tavrune::fuzzing
