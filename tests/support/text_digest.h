#pragma once
// The SHA-256 digest of a text hashed in one piece, in the service's form (64 lower-case
// hexadecimal characters): what the service computes for a file holding that text. A failure of
// the hash is a test failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace tavrune::testsupport {

inline std::string sha256HexOf(std::string_view text) {
  auto hasher = platform::newSha256();
  EXPECT_TRUE(hasher);
  if (!hasher) return "";
  EXPECT_TRUE(hasher.value()->update(std::as_bytes(std::span(text.data(), text.size()))));
  const auto digest = hasher.value()->finish();
  EXPECT_TRUE(digest);
  if (!digest) return "";
  std::string hex;
  for (const std::uint8_t byte : digest.value()) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

}  // namespace tavrune::testsupport
