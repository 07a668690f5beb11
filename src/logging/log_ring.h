#pragma once
// The recent-log ring: at most 100 entries under one lock, first in first out.
//
// Thread safety: all members may be called from any thread; the lock is held only to push one
// entry or to copy the ring. It is a reader-writer lock: copies of the ring (GET /logs on several
// connections at once) run side by side and wait only for a push.

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::logging {

class LogRing {
 public:
  static constexpr std::size_t kCapacity = 100;

  // Appends `entry` as given (callers add the line feed), dropping the oldest entry when full.
  // Never throws; an entry that cannot be stored is lost.
  void push(std::string entry);
  // Copies all entries, oldest first.
  [[nodiscard]] std::vector<std::string> snapshot() const;
  // All entries, oldest first, with `separator` between consecutive ones, as one string that is
  // allocated once at its final size.
  [[nodiscard]] std::string joined(std::string_view separator) const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::string> entries_;  // circular once full; allocated at full size on first push
  std::size_t head_ = 0;              // index of the oldest entry once full
};

}  // namespace tavrune::logging
