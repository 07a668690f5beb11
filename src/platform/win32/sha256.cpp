/*
 * Computes SHA-256 through the Windows BCrypt API, fed piece by piece. newSha256 opens the
 * provider, creates a hash object from it and moves both into the object it returns. After that,
 * update may be called many times and finish once, as the last call. A failing status goes through
 * cryptoError, which names the step that failed.
 */
#include "platform/sha256.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/win32/io_chunk.h"
#include "platform/win32/unique_handle.h"

namespace tavrune::platform {
namespace {

using win32::UniqueBcryptAlgorithm;
using win32::UniqueBcryptHash;

Error cryptoError(const char* what, NTSTATUS status) {
  char hex[16] = {};
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
  // The cast through ULONG keeps the code from being sign-extended: 0xC0000008 is stored as
  // 3221225480, not as -1073741816.
  return Error{static_cast<std::int64_t>(static_cast<ULONG>(status)),
               std::string("SHA-256 ") + what + " failed (NTSTATUS " + hex + ")",
               {}};
}

// Errors and warnings have the top bit of an NTSTATUS set and so are negative; informational codes
// count as success.
bool succeeded(NTSTATUS status) {
  return status >= 0;
}

// Member order matters: the hash object is destroyed before the provider it came from.
class BcryptSha256 final : public Sha256 {
 public:
  BcryptSha256(UniqueBcryptAlgorithm algorithm, UniqueBcryptHash hash)
      : algorithm_(std::move(algorithm)), hash_(std::move(hash)) {}

  Status update(std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      // BCryptHashData takes its length as a ULONG, so a longer span is hashed in several calls,
      // which give the same digest as one.
      const std::size_t chunk = std::min(bytes.size(), kMaxChunk);
      // BCryptHashData only reads the input; its parameter lacks the const.
      auto* input = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
      const NTSTATUS status = ::BCryptHashData(hash_.get(), input, static_cast<ULONG>(chunk), 0);
      if (!succeeded(status)) return cryptoError("update", status);
      bytes = bytes.subspan(chunk);
    }
    return {};
  }

  Result<Sha256Digest> finish() override {
    Sha256Digest digest{};
    const NTSTATUS status =
        ::BCryptFinishHash(hash_.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
    // The hash object is released whether or not finishing worked, so neither update nor finish
    // may follow.
    hash_.reset();
    if (!succeeded(status)) return cryptoError("finish", status);
    return digest;
  }

 private:
  UniqueBcryptAlgorithm algorithm_;
  UniqueBcryptHash hash_;
};

}  // namespace

Result<std::unique_ptr<Sha256>> newSha256() {
  UniqueBcryptAlgorithm algorithm;
  NTSTATUS status =
      ::BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!succeeded(status)) return cryptoError("provider", status);
  UniqueBcryptHash hash;
  // No object buffer: BCrypt allocates the hash object itself.
  status = ::BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0);
  if (!succeeded(status)) return cryptoError("context", status);
  return std::unique_ptr<Sha256>(
      std::make_unique<BcryptSha256>(std::move(algorithm), std::move(hash)));
}

}  // namespace tavrune::platform
