#pragma once
// Registry values as data: the raw reader's retry loop and the text and 32-bit readers, written
// once above the platform so that every value type and length can be checked without Windows.
//
// `readRawRegistryValue(query)` starts with a buffer of 2048 bytes and calls `query` (one
// RegQueryValueExW: it fills type, data and the length used, or on ERROR_MORE_DATA (234) the
// length needed) until it no longer reports ERROR_MORE_DATA, enlarging the buffer each time to at
// least the reported length. On success the data are the first `length` bytes; a type above
// REG_QWORD (11) is the error ERROR_BAD_FILE_TYPE (222); any other code is returned unchanged.
//
// `registryText`: the type must be REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ (else 222). The data are
// UTF-16 little-endian code units (an odd last byte is dropped), decoded to UTF-8 with unpaired
// surrogates becoming U+FFFD; all trailing U+0000 are removed, and for REG_MULTI_SZ every
// remaining U+0000 becomes a line feed. Environment references are not expanded.
//
// `registryDword`: REG_DWORD with exactly 4 bytes (little-endian) or REG_DWORD_BIG_ENDIAN with
// exactly 4 bytes (big-endian); another length is ERROR_INVALID_DATA (13), another type 222.
//
// Thread safety: pure functions; `query` is called on the caller's thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tavrune::platform {

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegLink = 6;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

inline constexpr std::int64_t kErrorFileNotFound = 2;
inline constexpr std::int64_t kErrorInvalidData = 13;
inline constexpr std::int64_t kErrorBadFileType = 222;
inline constexpr std::int64_t kErrorMoreData = 234;

struct RawRegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RawRegistryValue&, const RawRegistryValue&) = default;
};

// One query of a value: writes the type, fills `buffer` and sets `length` to the bytes used, and
// returns 0; or returns ERROR_MORE_DATA with `length` set to the size needed; or another code.
using RegistryQuery = std::function<std::int64_t(
    std::uint32_t& type, std::span<std::uint8_t> buffer, std::uint32_t& length)>;

[[nodiscard]] Result<RawRegistryValue> readRawRegistryValue(const RegistryQuery& query);
[[nodiscard]] Result<std::string> registryText(const RawRegistryValue& value);
[[nodiscard]] Result<std::uint32_t> registryDword(const RawRegistryValue& value);

}  // namespace tavrune::platform
