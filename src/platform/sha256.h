#pragma once
// Incremental SHA-256 (OpenSSL libcrypto on Linux, BCrypt on Windows).
//
// Thread safety: `newSha256` may be called from any thread; one Sha256 is used by one thread at a
// time.
//
// Misuse: calling `update` or `finish` again after `finish` (the object is spent).
//
// Example:
//
//   TAVRUNE_ASSIGN_OR_RETURN(auto hash, newSha256());
//   TAVRUNE_TRY(hash->update(std::as_bytes(std::span(block))));  // once per block
//   TAVRUNE_ASSIGN_OR_RETURN(const Sha256Digest digest, hash->finish());

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/result.h"

namespace tavrune::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  virtual ~Sha256() = default;
  [[nodiscard]] virtual Status update(std::span<const std::byte> bytes) = 0;
  // Completes the digest; the object is spent afterwards.
  [[nodiscard]] virtual Result<Sha256Digest> finish() = 0;
};

[[nodiscard]] Result<std::unique_ptr<Sha256>> newSha256();

}  // namespace tavrune::platform
