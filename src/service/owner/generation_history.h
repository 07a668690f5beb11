#pragma once
// `GenerationHistory`: per owner process (ownerPid, ownerStartTime), the highest generation it has
// presented (maxSeen) and the highest one retired for it (maxRetired: stopped, displaced or
// abandoned). A process without an entry reads as maxSeen = maxRetired = 0.
//
// It holds at most 16 entries. `record` for a process without an entry, when 16 or more are held,
// first drops every entry whose process is `Gone` by `processLiveness` (`Indeterminate` ones stay)
// and then, if still 16 or more remain, the one entry with the smallest ownerStartTime (among
// equal start times the one with the smallest pid). Recording for a process that already has an
// entry never evicts anything. maxSeen and maxRetired only ever grow.
//
// Thread safety: none of its own; it lives in the core slot and is used under the slot lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "platform/processes.h"

namespace tavrune::owner {

struct GenerationEntry {
  std::uint64_t maxSeen = 0;
  std::uint64_t maxRetired = 0;
  friend bool operator==(GenerationEntry, GenerationEntry) = default;
};

// What a recorded generation is: only seen (presented by a start), or also retired (its owner
// stopped or was displaced).
enum class GenerationMark { Seen, Retired };

class GenerationHistory {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The entry of the process, or the two zeros.
  [[nodiscard]] GenerationEntry entryFor(std::uint32_t pid, std::uint64_t startTime) const;
  [[nodiscard]] bool contains(std::uint32_t pid, std::uint64_t startTime) const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

  // Raises maxSeen to `generation`, and maxRetired too when `mark` is Retired; may query the
  // liveness of the recorded processes through `processes` to make room.
  void record(platform::ProcessServices& processes, std::uint32_t pid, std::uint64_t startTime,
              std::uint64_t generation, GenerationMark mark);

 private:
  using Key = std::pair<std::uint32_t, std::uint64_t>;
  void makeRoom(platform::ProcessServices& processes);

  std::map<Key, GenerationEntry> entries_;
};

}  // namespace tavrune::owner
