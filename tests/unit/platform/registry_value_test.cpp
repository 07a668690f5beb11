/*
 * Checks how raw Windows registry values are fetched and turned into text or numbers, without
 * touching a real registry. The decoding tests pass pairs of type and bytes to registryText and
 * registryDword and compare a short string built by show, so successes and error codes fit one
 * expected column. The fetching tests give readRawRegistryValue a callback in place of the system
 * query and record the buffer size of each call. That record pins down both the first size, 2048
 * bytes, and how the buffer grows after ERROR_MORE_DATA.
 */
#include "platform/registry_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrune::platform {
namespace {

// The UTF-16LE bytes of a literal, embedded zeros included (not its own terminator).
template <std::size_t N>
std::vector<std::uint8_t> utf16(const char16_t (&text)[N]) {
  std::vector<std::uint8_t> out;
  // Stops before the literal's own terminator, so a stored zero has to be written out: u"ab\0" has
  // N = 4 and gives three units, six bytes.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const char16_t u = text[i];
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Keeps the error's code and leaves its text out, so one table column can hold either outcome.
std::string show(const Result<std::string>& r) {
  return r ? "text:" + *r : "error " + std::to_string(r.error().code);
}
std::string show(const Result<std::uint32_t>& r) {
  return r ? "number:" + std::to_string(*r) : "error " + std::to_string(r.error().code);
}

TEST(RegistryText, DecodesTheThreeTextTypes) {
  struct Case {
    const char* name;
    RawRegistryValue value;
    std::string expected;
  };
  // The length 8 in the inner-zero row is needed because a plain literal would end at that zero:
  // five characters of "text:" plus a, zero and b. The surrogate row splits its literals because a
  // hex escape takes in every hex digit that follows, and b is one. Each unpaired surrogate is
  // expected as U+FFFD, the bytes EF BF BD. In the odd-length row five bytes make two whole units,
  // and the x is left over.
  const Case cases[] = {
      {"REG_SZ with its terminating zero",
       {kRegSz, utf16(u"127.0.0.1:8080\0")},
       "text:127.0.0.1:8080"},
      {"REG_SZ without it", {kRegSz, utf16(u"127.0.0.1:8080")}, "text:127.0.0.1:8080"},
      {"REG_SZ holding only a zero", {kRegSz, utf16(u"\0")}, "text:"},
      {"REG_SZ of no bytes", {kRegSz, {}}, "text:"},
      {"every trailing zero removed", {kRegSz, utf16(u"ab\0\0\0")}, "text:ab"},
      {"an inner zero of REG_SZ stays", {kRegSz, utf16(u"a\0b\0")}, std::string("text:a\0b", 8)},
      {"REG_EXPAND_SZ is not expanded", {kRegExpandSz, utf16(u"%TEMP%\\x\0")}, "text:%TEMP%\\x"},
      {"REG_MULTI_SZ joins with line feeds", {kRegMultiSz, utf16(u"a\0b\0\0")}, "text:a\nb"},
      {"REG_MULTI_SZ with an empty string inside",
       {kRegMultiSz, utf16(u"a\0\0b\0\0")},
       "text:a\n\nb"},
      {"an odd last byte is dropped", {kRegSz, {'h', 0, 'i', 0, 'x'}}, "text:hi"},
      {"non-ASCII",
       {kRegSz, utf16(u"\u00e9\u20ac\U0001F600\0")},
       "text:\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"an unpaired high surrogate",
       {kRegSz, utf16(u"a\xD800"
                      u"b")},
       "text:a\xef\xbf\xbd"
       "b"},
      {"an unpaired low surrogate at the end", {kRegSz, utf16(u"a\xDC00")}, "text:a\xef\xbf\xbd"},
      {"REG_DWORD is not text", {kRegDword, {1, 0, 0, 0}}, "error 222"},
      {"REG_BINARY is not text", {kRegBinary, utf16(u"x")}, "error 222"},
      {"REG_LINK is not text", {kRegLink, utf16(u"x")}, "error 222"},
      {"REG_NONE is not text", {0, utf16(u"x")}, "error 222"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(registryText(c.value)), c.expected);
  }
}

TEST(RegistryDword, ReadsBothByteOrdersOfExactlyFourBytes) {
  struct Case {
    const char* name;
    RawRegistryValue value;
    std::string expected;
  };
  // A wrong length gives 13 and a wrong type gives 222. The type decides first: the REG_SZ "1" row
  // is 31 00 00 00, exactly four bytes, yet it must fail as a type, and so must the eight-byte
  // REG_QWORD. Both order rows spell 0x12345678, which is 305419896.
  const Case cases[] = {
      {"REG_DWORD 1", {kRegDword, {1, 0, 0, 0}}, "number:1"},
      {"REG_DWORD little-endian", {kRegDword, {0x78, 0x56, 0x34, 0x12}}, "number:305419896"},
      {"REG_DWORD 0", {kRegDword, {0, 0, 0, 0}}, "number:0"},
      {"REG_DWORD_BIG_ENDIAN 1", {kRegDwordBigEndian, {0, 0, 0, 1}}, "number:1"},
      {"REG_DWORD_BIG_ENDIAN order",
       {kRegDwordBigEndian, {0x12, 0x34, 0x56, 0x78}},
       "number:305419896"},
      {"REG_DWORD of three bytes", {kRegDword, {1, 0, 0}}, "error 13"},
      {"REG_DWORD of five bytes", {kRegDword, {1, 0, 0, 0, 0}}, "error 13"},
      {"REG_DWORD of no bytes", {kRegDword, {}}, "error 13"},
      {"REG_DWORD_BIG_ENDIAN of eight bytes",
       {kRegDwordBigEndian, {0, 0, 0, 0, 0, 0, 0, 1}},
       "error 13"},
      {"REG_SZ \"1\"", {kRegSz, utf16(u"1\0")}, "error 222"},
      {"REG_BINARY of four bytes", {kRegBinary, {1, 0, 0, 0}}, "error 222"},
      {"REG_QWORD", {kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}}, "error 222"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(registryDword(c.value)), c.expected);
  }
}

// A value the query hands out as RegQueryValueExW does: ERROR_MORE_DATA with the size needed when
// the buffer is too small.
struct StoredValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  std::vector<std::size_t> bufferSizes;  // of every call

  // The returned callback holds a pointer to this object, so the StoredValue must outlive it and
  // stay where it is.
  RegistryQuery query() {
    return [this](std::uint32_t& outType, std::span<std::uint8_t> buffer,
                  std::uint32_t& length) -> std::int64_t {
      bufferSizes.push_back(buffer.size());
      // On entry length carries the capacity of the buffer; on return it carries the size of the
      // value.
      EXPECT_EQ(length, buffer.size());
      outType = type;
      // Set before the size check, since the caller needs the full size to enlarge its buffer even
      // when nothing is copied.
      length = static_cast<std::uint32_t>(data.size());
      if (data.size() > buffer.size()) return kErrorMoreData;
      std::copy(data.begin(), data.end(), buffer.begin());
      return 0;
    };
  }
};

TEST(ReadRawRegistryValue, GivesTypeAndExactlyTheBytesUsed) {
  struct Case {
    std::uint32_t type;
    std::size_t size;
    std::vector<std::size_t> bufferSizes;
  };
  // The rows 2048 and 2049 mark the boundary: a value that just fills the first buffer takes one
  // call, and one byte more takes a second call with exactly the size reported.
  const Case cases[] = {
      {kRegSz, 0, {2048}},
      {kRegBinary, 4, {2048}},
      {kRegBinary, 2048, {2048}},
      {kRegMultiSz, 2049, {2048, 2049}},
      {kRegBinary, 100000, {2048, 100000}},
      {kRegQword, 8, {2048}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.size));
    StoredValue stored{c.type, std::vector<std::uint8_t>(c.size), {}};
    // Multiplying by 7 modulo 256 repeats only after 256 bytes, so bytes that are shifted, cut off
    // or left at zero show up in the comparison.
    for (std::size_t i = 0; i < c.size; ++i)
      stored.data[i] = static_cast<std::uint8_t>(i * 7);
    const auto raw = readRawRegistryValue(stored.query());
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, c.type);
    EXPECT_EQ(raw->data, stored.data);
    EXPECT_EQ(stored.bufferSizes, c.bufferSizes);
  }
}

TEST(ReadRawRegistryValue, KeepsEnlargingWhileTheValueGrows) {
  // The value grows between the calls, so the first enlarged buffer is too small again.
  std::vector<std::size_t> sizes;
  // The size reported by each call in turn. 3000 does not fit into 2048, 5000 does not fit into
  // 3000, and the third call fits.
  const std::vector<std::size_t> lengths{3000, 5000, 5000};
  std::size_t call = 0;
  const auto raw = readRawRegistryValue(
      [&](std::uint32_t& type, std::span<std::uint8_t> buffer, std::uint32_t& length) {
        sizes.push_back(buffer.size());
        type = kRegBinary;
        // Calls beyond the list repeat its last length, so an extra call shows up in sizes instead
        // of reading past the end.
        length = static_cast<std::uint32_t>(lengths[std::min(call++, lengths.size() - 1)]);
        return length > buffer.size() ? kErrorMoreData : std::int64_t{0};
      });
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->data.size(), 5000U);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 3000, 5000}));
}

TEST(ReadRawRegistryValue, AMoreDataAnswerWithoutALargerSizeStillMovesOn) {
  std::vector<std::size_t> sizes;
  int calls = 0;
  const auto raw = readRawRegistryValue(
      [&](std::uint32_t& type, std::span<std::uint8_t>, std::uint32_t& length) -> std::int64_t {
        // Read before it is overwritten below, length is still the capacity offered by the caller.
        sizes.push_back(length);
        type = kRegBinary;
        if (++calls < 3) {
          // Following this size would shrink the buffer. The expected sizes 2048, 2049, 2050 show
          // that the next buffer is at least one byte larger than the last, so the loop makes
          // progress.
          length = 10;  // says "more data" but asks for less than it has
          return kErrorMoreData;
        }
        // The result must be cut to this one byte, although the buffer holds 2050 by now.
        length = 1;
        return 0;
      });
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->data.size(), 1U);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 2049, 2050}));
}

TEST(ReadRawRegistryValue, ErrorsAndUnknownTypes) {
  struct Case {
    const char* name;
    std::int64_t code;
    std::uint32_t type;
    std::int64_t expectedCode;
  };
  // A failing query's code is passed on as it is, whatever type was set. With code 0 the type is
  // what fails: numbers beyond the predefined ones become kErrorBadFileType.
  const Case cases[] = {
      {"missing value", 2, kRegSz, 2},
      {"access denied", 5, kRegSz, 5},
      {"type above REG_QWORD", 0, 12, kErrorBadFileType},
      {"a custom type", 0, 0x80000001, kErrorBadFileType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = readRawRegistryValue(
        [&](std::uint32_t& type, std::span<std::uint8_t>, std::uint32_t& length) {
          type = c.type;
          length = 0;
          return c.code;
        });
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().code, c.expectedCode);
    // The message must end with the same number as the code, for example " (os error 5)".
    EXPECT_TRUE(raw.error().text.ends_with(" (os error " + std::to_string(c.expectedCode) + ")"))
        << raw.error().text;
  }
}

}  // namespace
}  // namespace tavrune::platform
