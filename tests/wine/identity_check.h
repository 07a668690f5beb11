#pragma once
// The process-identity checks of platform_check.exe (tests/wine/cases/75_identity.sh): process
// liveness and verified termination of real test cores, and of this program started as a
// program that is not a core.
//
// `identityChecks(workdir, testcore)` copies the test core at `testcore` into `workdir` (created
// when missing), runs the checks from that copy, prints one line per failed check and gives the
// number of failures. It starts this program with the single argument kIdentitySleeperArg, which
// must make it sleep (see identitySleeper) until it is ended.
//
// Thread safety: run on one thread; it keeps a digest service (with detached hashing threads)
// alive until the process exits.

#include <string>
#include <string_view>

namespace tavrune::winecheck {

inline constexpr std::string_view kIdentitySleeperArg = "identity-sleeper";

[[nodiscard]] int identityChecks(const std::string& workdir, const std::string& testcore);

// Sleeps for two minutes (long past the checks, short enough not to outlive a forgotten run)
// and gives 0.
int identitySleeper();

}  // namespace tavrune::winecheck
