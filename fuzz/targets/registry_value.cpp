// The registry value readers: the raw reader's retry loop driven by a query scripted from the
// input, then the text and 32-bit readers over what it read.
//
// Input: byte 0 the value type, bytes 1-2 how many ERROR_MORE_DATA answers come first (each
// asking for a size taken from the next byte, times 1000), the rest the value's data.
// Properties: the loop ends; the data read are the scripted data; a text read is valid UTF-8
// without a trailing NUL; a 32-bit read exists only for the two DWORD types with 4 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "platform/registry_value.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrune;
  using namespace tavrune::fuzzing;
  using namespace tavrune::platform;
  if (size < 3) return 0;
  const std::uint32_t type = data[0] % 14;
  int moreData = data[1] % 4;
  std::size_t at = 3;
  std::vector<std::uint32_t> asked;
  for (int i = 0; i < moreData && at < size; ++i)
    asked.push_back(static_cast<std::uint32_t>(data[at++]) * 1000U);
  const std::vector<std::uint8_t> value(data + at, data + size);

  int calls = 0;
  const auto raw = readRawRegistryValue(
      [&](std::uint32_t& t, std::span<std::uint8_t> buffer, std::uint32_t& length) -> std::int64_t {
        ++calls;
        t = type;
        if (static_cast<std::size_t>(calls) <= asked.size()) {
          length = std::max<std::uint32_t>(asked[static_cast<std::size_t>(calls) - 1],
                                           static_cast<std::uint32_t>(buffer.size()) + 1);
          return kErrorMoreData;
        }
        if (buffer.size() < value.size()) {
          length = static_cast<std::uint32_t>(value.size());
          return kErrorMoreData;
        }
        std::copy(value.begin(), value.end(), buffer.begin());
        length = static_cast<std::uint32_t>(value.size());
        return 0;
      });
  fuzzCheck(calls <= static_cast<int>(asked.size()) + 2, "the retry loop ends");
  if (!raw) {
    fuzzCheck(type > kRegQword, "only an unknown type fails a scripted read");
    return 0;
  }
  fuzzCheck(raw.value().data == value, "the data read are the value's data");
  if (const auto text = registryText(raw.value())) {
    fuzzCheck(isValidUtf8(text.value()), "a text value reads as valid UTF-8");
    fuzzCheck(text.value().empty() || text.value().back() != '\0', "no trailing NUL is kept");
  }
  const auto dword = registryDword(raw.value());
  fuzzCheck(dword.ok() == ((type == kRegDword || type == kRegDwordBigEndian) && value.size() == 4),
            "a 32-bit value is read exactly from a DWORD of 4 bytes");
  return 0;
}
