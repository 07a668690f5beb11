#pragma once
// The SHA-256 digest of a core executable, whole or within a time budget.
//
// `fileDigest` and `readerDigest` compute it on the calling thread. `DigestService` computes it
// on threads of its own ("w4b-hash") and bounds the work: callers asking for the same file share
// one computation, at most kMaxDigestComputations run at once, and a computation nobody waits for
// any more stops after at most one more block, leaves the table and closes its file (a later
// caller starts afresh). A caller waits at most its budget, also for a place; when the budget ends
// first it gets `DigestTimedOut` and no computation is started for it.
//
// Thread safety: the free functions are stateless. Any number of threads may call
// `digestWithin` and `digestHeldWithin` at once. Two locks exist, never held together: the table
// lock (the in-flight table, each computation's count of waiters, the number of computations
// running and the remembered digests) and each job's own lock (its result). A computation takes
// the table lock once per block, to learn whether anybody still waits.
//
// Misuse: hashing a held file by its path with `digestWithin` (a file put at the path meanwhile
// would be hashed); passing a held file that lies where others than the trusted accounts can
// change it (the location check passes first).
//
// Example (admission):
//
//   const DigestOutcome digest = digests.digestHeldWithin(*held, kAdmissionDigestBudget);
//   const auto* text = std::get_if<DigestText>(&digest);  // null: timed out or failed
//   if (text != nullptr && text->hex == admittedDigest) return AdmittedExecutable{...};

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/result.h"
#include "platform/threads.h"

namespace tavrune::owner {

struct DigestText {
  std::string hex;  // 64 lower-case hexadecimal characters
  friend bool operator==(const DigestText&, const DigestText&) = default;
};
struct DigestTimedOut {
  friend bool operator==(DigestTimedOut, DigestTimedOut) = default;
};
struct DigestFailed {
  friend bool operator==(DigestFailed, DigestFailed) = default;
};
// `Digest`, `TimedOut` or `Failed`.
using DigestOutcome = std::variant<DigestText, DigestTimedOut, DigestFailed>;

// The size of each read of a digest computation: large enough that reads and hash calls cost
// little beside the hashing itself, small enough that the four computations' blocks stay small.
inline constexpr std::size_t kDigestBlockBytes = 512 * 1024;
// How many digest computations run at once, at most.
inline constexpr std::size_t kMaxDigestComputations = 4;
// How many digests of held files are remembered.
inline constexpr std::size_t kRememberedDigests = 8;

// 64 lower-case hexadecimal characters, read in blocks of kDigestBlockBytes (allocated once, on
// the heap) from the reader's current position to its end; nothing on a read error, whose cause
// is not kept.
[[nodiscard]] std::optional<std::string> readerDigest(platform::ReadFile& reader);
// The same over the file at `path`, which other processes may read, write and delete meanwhile;
// nothing on an open or read error.
[[nodiscard]] std::optional<std::string> fileDigest(platform::FileSystem& fs,
                                                    const std::string& path);

class DigestService {
 public:
  // `kept`: the digest whose remembered entries give way only to one another (the admitted
  // digest, so that digests of other files cannot push the admitted core's out of the table).
  DigestService(platform::FileSystem& fs, platform::ThreadLauncher& threads,
                const platform::Clock& clock, std::string kept = {})
      : fs_(fs), threads_(threads), clock_(clock), kept_(std::move(kept)) {}

  // Shared by callers asking for the same path text (byte-exact) while it runs; nothing is
  // remembered once it has finished. A path with a NUL is `Failed`.
  [[nodiscard]] DigestOutcome digestWithin(const std::string& path,
                                           std::chrono::nanoseconds budget);
  // Reads the held file itself through a reader of its own (HeldExecutable::reopenForReading),
  // opened before the caller waits for a place and closed when it joins another computation or
  // gives up before one started. Computations are keyed by the file's identity and stamp
  // (HeldExecutable::fileKey, ::stamp: size, last-write and change time), so every spelling of
  // one unchanged file shares one. A digest is remembered for that key when the stamp is the same
  // after the computation as before (kRememberedDigests of them, the least recently used leaving
  // first, except that one equal to `kept` leaves only for another such one): a later caller
  // holding the file unchanged gets it at once, without a computation or a place. `Failed`, never
  // read: a file on a pseudo file system (or when that cannot be seen), or whose key or stamp
  // cannot be read, or that cannot be reopened.
  [[nodiscard]] DigestOutcome digestHeldWithin(platform::HeldExecutable& executable,
                                               std::chrono::nanoseconds budget);

 private:
  struct Job;
  // Opens what a job reads, on the job's thread.
  using ReaderSource = std::function<Result<std::unique_ptr<platform::ReadFile>>()>;
  DigestOutcome shareOrStart(const std::string& key, ReaderSource source,
                             std::chrono::nanoseconds budget);
  void runJob(const std::string& key, const ReaderSource& source, const std::shared_ptr<Job>& job);
  // Whether anybody still waits for `job`; when nobody does, `job` leaves the table at once, so
  // that no caller joins it any more. Takes the table lock.
  [[nodiscard]] bool stillWanted(const std::string& key, const std::shared_ptr<Job>& job);
  // Frees `job`'s place (and its table entry when it still has one), then gives `outcome` to its
  // waiters. Takes the table lock, then, after releasing it, the job's lock.
  void finish(const std::string& key, const std::shared_ptr<Job>& job, DigestOutcome outcome);
  // With tableMutex_ held.
  void eraseLocked(const std::string& key, const std::shared_ptr<Job>& job);
  // The remembered digest of `key`, made the most recently used; takes the table lock.
  [[nodiscard]] std::optional<std::string> recall(const std::string& key);
  // Remembers `hex` for `key`, making room as digestHeldWithin says; takes the table lock.
  void remember(const std::string& key, const std::string& hex);

  struct RememberedDigest {
    std::string key;
    std::string hex;
  };

  platform::FileSystem& fs_;
  platform::ThreadLauncher& threads_;
  const platform::Clock& clock_;
  const std::string kept_;
  std::mutex tableMutex_;
  // Signalled when a computation ends, freeing its place.
  std::condition_variable tableChanged_;
  // Keyed by the path text, and for held files by their key and stamp (beginning with a NUL,
  // which no path that is hashed has).
  std::map<std::string, std::shared_ptr<Job>> inFlight_;  // under tableMutex_
  // The most recently used first, at most kRememberedDigests.
  std::list<RememberedDigest> remembered_;  // under tableMutex_
  // Computations started and not yet ended, with or without a table entry.
  std::size_t running_ = 0;  // under tableMutex_
};

}  // namespace tavrune::owner
