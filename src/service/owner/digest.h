#pragma once
// The SHA-256 digest of a core executable, whole or within a time budget.
//
// `fileDigest` reads the file in blocks of `kDigestBlockBytes` (other processes may read, write
// and delete it meanwhile) and gives 64 lower-case hexadecimal characters; any open or read error
// is a failure whose cause is not kept. `readerDigest` does the same over a file that is already
// open (an executable held for its launch), reading from its current position to its end. Each
// computation allocates its block once, on the heap.
//
// `digestWithin` computes the digest on a thread of its own ("w4b-hash") and waits at most
// `budget` for it. Callers asking for the same path text (byte-exact) while a computation runs
// share it; nothing is remembered once it has finished. A path with a NUL is `Failed`. The rules
// that bound the computations:
//  - At most `kMaxDigestComputations` run at once. A caller that would start another waits for
//    one of them to end, within its own budget; when the budget ends first it gets `TimedOut`
//    and no computation is started for it. A caller whose file is being hashed meanwhile joins
//    that computation instead.
//  - A computation counts its waiters. When the last of them has given up (its budget ended),
//    the computation stops before its next block read (so it reads at most one block more): it
//    leaves the table, closes its file and its thread ends. Until then a caller asking for the same
//    file joins it and keeps it going. A later caller starts afresh.
//
// `digestHeldWithin` does the same for an executable held open for its launch, reading the held
// file itself through a reader of its own (HeldExecutable::reopenForReading), so that a file put
// at the path meanwhile is never what is hashed. Its computations are keyed by the held file's
// identity (HeldExecutable::fileKey) and stamp (HeldExecutable::stamp: size, last-write and
// change time), never by a path's text: every spelling of one unchanged file shares one
// computation. A digest is remembered for that key (`kRememberedDigests` of them, the least
// recently used leaving first, except that a digest equal to `kept` leaves only to make room for
// another such one), so that a later caller holding the same file unchanged gets it at once,
// without a computation and without waiting for a place. It is remembered only when the caller's
// stamp is the same after the computation as before. Callers hold the file where only trusted
// accounts can change it (the location check passes first). A held file that lies on a pseudo
// file system (HeldExecutable::onPseudoFileSystem, or when that cannot be seen), or whose key or
// stamp cannot be read, or that cannot be reopened, is `Failed` and never read; the reader is
// opened before the caller waits for a place, and closed when the caller joins another
// computation or gives up before one started.
//
// Thread safety: any number of threads may call `digestWithin` and `digestHeldWithin` at once.
// Two locks exist, never held together: the table lock (the in-flight table, each computation's
// count of waiters, the number of computations running and the remembered digests) and each
// job's own lock (its result). A computation takes the table lock once per block, to learn
// whether anybody still waits.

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

[[nodiscard]] std::optional<std::string> readerDigest(platform::ReadFile& reader);
[[nodiscard]] std::optional<std::string> fileDigest(platform::FileSystem& fs,
                                                    const std::string& path);

class DigestService {
 public:
  // `kept`: the digest whose remembered entries give way only to one another (the admitted
  // digest, so that digests of other files cannot push the admitted core's out of the table).
  DigestService(platform::FileSystem& fs, platform::ThreadLauncher& threads,
                const platform::Clock& clock, std::string kept = {})
      : fs_(fs), threads_(threads), clock_(clock), kept_(std::move(kept)) {}

  [[nodiscard]] DigestOutcome digestWithin(const std::string& path,
                                           std::chrono::nanoseconds budget);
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
  // Remembers `hex` for `key`, making room as the class comment says; takes the table lock.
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
