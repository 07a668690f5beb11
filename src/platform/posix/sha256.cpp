/*
 * Computes SHA-256 digests with OpenSSL's EVP functions. newSha256 hands out an object only once
 * its context is allocated and initialised, so update can take bytes straight away, in one piece
 * or many, before finish produces the digest. The object owns the context and frees it when
 * destroyed.
 */
#include "platform/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace tavrune::platform {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Takes the oldest entry off the calling thread's OpenSSL error queue; the code is 0 when the
// queue is empty.
Error cryptoError(const char* what) {
  const unsigned long code = ERR_get_error();
  return Error{static_cast<std::int64_t>(code), std::string("SHA-256 ") + what + " failed", {}};
}

class OpenSslSha256 final : public Sha256 {
 public:
  explicit OpenSslSha256(UniqueMdCtx ctx) : ctx_(std::move(ctx)) {}

  Status update(std::span<const std::byte> bytes) override {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) return cryptoError("update");
    return {};
  }

  // Call once, last: the finalised context takes no more data, and nothing here initialises it
  // again.
  Result<Sha256Digest> finish() override {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size()) {
      return cryptoError("finish");
    }
    return digest;
  }

 private:
  UniqueMdCtx ctx_;
};

}  // namespace

Result<std::unique_ptr<Sha256>> newSha256() {
  UniqueMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return cryptoError("context");
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return cryptoError("init");
  return std::unique_ptr<Sha256>(std::make_unique<OpenSslSha256>(std::move(ctx)));
}

}  // namespace tavrune::platform
