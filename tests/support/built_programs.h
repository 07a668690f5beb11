#pragma once
// Where the build put the programs that the tests run. The build writes the paths into one
// generated source of its tree, so that no other compilation depends on where the checkout is
// (and a compiler cache serves another checkout's build of the same sources).

namespace tavrune::testsupport {

extern const char* const kTestcoreBinary;   // tools/testcore
extern const char* const kHelperBinary;     // the service, tavrune-helper
extern const char* const kHelperctlBinary;  // tools/helperctl

}  // namespace tavrune::testsupport
