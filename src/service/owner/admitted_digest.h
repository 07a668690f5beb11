#pragma once
// The admitted digest: the SHA-256, as 64 lower-case hexadecimal characters, of the one
// executable that may run as the core. Fixed when the service is built.

#include <string_view>

namespace tavrune::owner {

[[nodiscard]] std::string_view admittedDigest();

}  // namespace tavrune::owner
