/*
 * Entries fill a vector up to kCapacity, then push overwrites the slot at head_, where both
 * readers start.
 */
#include "logging/log_ring.h"

#include <mutex>
#include <utility>

namespace tavrune::logging {

void LogRing::push(std::string entry) {
  try {
    const std::lock_guard lock(mutex_);
    if (entries_.capacity() < kCapacity) entries_.reserve(kCapacity);
    if (entries_.size() < kCapacity) {
      entries_.push_back(std::move(entry));
      return;
    }
    entries_[head_] = std::move(entry);
    // Overwriting slot 99 wraps head_ to 0, now the oldest entry.
    head_ = (head_ + 1) % kCapacity;
  } catch (...) {
    // Only the first push allocates; if that fails the entry is lost and the next one tries again.
  }
}

std::vector<std::string> LogRing::snapshot() const {
  const std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // While the ring fills, head_ stays 0; an empty ring skips the loop, so the modulo never
    // divides by zero.
    out.push_back(entries_[(head_ + i) % entries_.size()]);
  }
  return out;
}

std::string LogRing::joined(std::string_view separator) const {
  const std::shared_lock lock(mutex_);
  std::size_t size = 0;
  // Counts one separator more than is written, so the appends below never reallocate.
  for (const std::string& entry : entries_)
    size += entry.size() + separator.size();
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0) text.append(separator);
    text.append(entries_[(head_ + i) % entries_.size()]);
  }
  return text;
}

}  // namespace tavrune::logging
