/*
 * Turns the raw bytes of a registry value into text or a 32-bit number. The reader repeats the
 * caller's query with a growing buffer until the value fits, then returns its type and bytes. The
 * two converters work on that record alone: each checks the type first, then decodes the bytes,
 * and returns an error for a type it does not handle.
 */
#include "platform/registry_value.h"

#include <algorithm>
#include <cstddef>

#include "platform/os_error.h"
#include "platform/utf8.h"

namespace tavrune::platform {
namespace {

constexpr std::size_t kInitialBuffer = 2048;
constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Code points of the UTF-16 units, unpaired surrogates replaced by U+FFFD.
std::u32string decodeUtf16(const std::vector<char16_t>& units) {
  std::u32string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the very end
    // counts as unpaired.
    if (isHighSurrogate(u) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      const char16_t low = units[++i];
      // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      out += static_cast<char32_t>(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                   (static_cast<char32_t>(low) - 0xDC00));
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      out += kReplacement;
    } else {
      out += static_cast<char32_t>(u);
    }
  }
  return out;
}

}  // namespace

Result<RawRegistryValue> readRawRegistryValue(const RegistryQuery& query) {
  std::vector<std::uint8_t> buffer(kInitialBuffer);
  for (;;) {
    std::uint32_t type = 0;
    // Set afresh on each pass, because the query overwrites it with the length used or needed.
    auto length = static_cast<std::uint32_t>(buffer.size());
    const std::int64_t code = query(type, buffer, length);
    if (code == kErrorMoreData) {
      // At least what the call asked for, and always more than before, so the loop moves on.
      buffer.resize(std::max<std::size_t>(length, buffer.size() + 1));
      continue;
    }
    if (code != 0) return osError(code);
    if (type > kRegQword) return osError(kErrorBadFileType);
    // The smaller of the two keeps a reported length beyond the buffer from padding the data with
    // zero bytes.
    buffer.resize(std::min<std::size_t>(length, buffer.size()));
    return RawRegistryValue{type, std::move(buffer)};
  }
}

Result<std::string> registryText(const RawRegistryValue& value) {
  if (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegMultiSz) {
    return osError(kErrorBadFileType);
  }
  std::vector<char16_t> units(value.data.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(value.data[2 * i] | (value.data[2 * i + 1] << 8));
  }
  std::u32string text = decodeUtf16(units);
  // Trailing terminators must go before the replacement below, or they would become line feeds:
  // "a\0b\0\0" gives "a\nb".
  while (!text.empty() && text.back() == U'\0')
    text.pop_back();
  if (value.type == kRegMultiSz) std::replace(text.begin(), text.end(), U'\0', U'\n');
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : text)
    appendUtf8(out, cp);
  return out;
}

Result<std::uint32_t> registryDword(const RawRegistryValue& value) {
  if (value.type != kRegDword && value.type != kRegDwordBigEndian) {
    return osError(kErrorBadFileType);
  }
  // Guards the four indexed reads below.
  if (value.data.size() != 4) return osError(kErrorInvalidData);
  const auto& d = value.data;
  if (value.type == kRegDword) {
    return static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
           (static_cast<std::uint32_t>(d[2]) << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
  }
  // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a signed
  // int. The bytes 12 34 56 78 give 0x12345678.
  return (static_cast<std::uint32_t>(d[0]) << 24) | (static_cast<std::uint32_t>(d[1]) << 16) |
         (static_cast<std::uint32_t>(d[2]) << 8) | static_cast<std::uint32_t>(d[3]);
}

}  // namespace tavrune::platform
