/*
 * Keeps a bounded map from (pid, start time) to the highest generations recorded for that process.
 * Recording finds or creates the entry, making room first when the map is full, and then raises
 * its marks. Lookups never create an entry.
 */
#include "service/owner/generation_history.h"

#include <algorithm>
#include <iterator>

#include "service/owner/process_identity.h"

namespace tavrune::owner {

GenerationEntry GenerationHistory::entryFor(std::uint32_t pid, std::uint64_t startTime) const {
  const auto it = entries_.find(Key{pid, startTime});
  return it == entries_.end() ? GenerationEntry{} : it->second;
}

bool GenerationHistory::contains(std::uint32_t pid, std::uint64_t startTime) const {
  return entries_.contains(Key{pid, startTime});
}

void GenerationHistory::makeRoom(platform::ProcessServices& processes) {
  std::erase_if(entries_, [&](const auto& entry) {
    return processLiveness(processes, entry.first.first, entry.first.second) ==
           ProcessLiveness::Gone;
  });
  if (entries_.size() < kCapacity) return;
  // At least 16 entries remain here, so the iterator is valid to erase. Keys sort by pid first and
  // min_element returns the first minimum, which settles equal start times.
  const auto oldest = std::min_element(
      entries_.begin(), entries_.end(),
      [](const auto& a, const auto& b) { return a.first.second < b.first.second; });
  entries_.erase(oldest);
}

void GenerationHistory::record(platform::ProcessServices& processes, std::uint32_t pid,
                               std::uint64_t startTime, std::uint64_t generation,
                               GenerationMark mark) {
  const Key key{pid, startTime};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kCapacity) makeRoom(processes);
    it = entries_.emplace(key, GenerationEntry{}).first;
  }
  GenerationEntry& entry = it->second;
  // With maxSeen 5 and maxRetired 3, recording generation 4 as Retired leaves 5 and gives 4.
  entry.maxSeen = std::max(entry.maxSeen, generation);
  if (mark == GenerationMark::Retired) entry.maxRetired = std::max(entry.maxRetired, generation);
}

}  // namespace tavrune::owner
