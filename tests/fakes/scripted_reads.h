#pragma once
// A scripted stream of reads: each entry is a chunk of bytes (handed out over several reads when
// it is longer than the reader's buffer) or a read error; after the last one, end of file.
//
// Thread safety: one reader at a time.

#include <algorithm>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tavrune::testing {

class ScriptedReads {
 public:
  explicit ScriptedReads(std::vector<Result<std::string>> reads)
      : reads_(reads.begin(), reads.end()) {}

  Result<std::size_t> read(std::span<std::byte> buffer) {
    if (reads_.empty()) return std::size_t{0};
    if (!reads_.front()) {
      Error error = reads_.front().error();
      reads_.pop_front();
      return error;
    }
    std::string& chunk = reads_.front().value();
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::memcpy(buffer.data(), chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) reads_.pop_front();
    return n;
  }

  [[nodiscard]] bool exhausted() const { return reads_.empty(); }

 private:
  std::deque<Result<std::string>> reads_;
};

}  // namespace tavrune::testing
