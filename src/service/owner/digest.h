#pragma once
// The SHA-256 digest of a core executable, whole or within a time budget.
//
// `fileDigest` reads the file in 4096-byte chunks (other processes may read, write and delete it
// meanwhile) and gives 64 lower-case hexadecimal characters; any open or read error is a failure
// whose cause is not kept. `readerDigest` does the same over a file that is already open (an
// executable held for its launch), reading from its current position to its end.
//
// `digestWithin` computes the digest on a thread of its own ("w4b-hash") and waits at most
// `budget` for it. Callers asking for the same path text (byte-exact) while a computation runs
// share it; nothing is cached once it has finished. A computation is never cancelled: a caller
// that gives up leaves it running to its end.
//
// `digestHeldWithin` does the same for an executable held open for its launch, reading the held
// file itself through a reader of its own (HeldExecutable::reopenForReading), so that a file put
// at the path meanwhile is never what is hashed. Callers share a computation when they ask for
// the same path text and hold the same file (HeldExecutable::fileKey). A held file that cannot
// be reopened or named is `Failed`.
//
// Thread safety: any number of threads may call `digestWithin` at once. The in-flight table's
// lock and a job's lock are never held together.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

inline constexpr std::size_t kDigestChunkBytes = 4096;

[[nodiscard]] std::optional<std::string> readerDigest(platform::ReadFile& reader);
[[nodiscard]] std::optional<std::string> fileDigest(platform::FileSystem& fs,
                                                    const std::string& path);

class DigestService {
 public:
  DigestService(platform::FileSystem& fs, platform::ThreadLauncher& threads,
                const platform::Clock& clock)
      : fs_(fs), threads_(threads), clock_(clock) {}

  [[nodiscard]] DigestOutcome digestWithin(const std::string& path,
                                           std::chrono::nanoseconds budget);
  [[nodiscard]] DigestOutcome digestHeldWithin(platform::HeldExecutable& executable,
                                               const std::string& path,
                                               std::chrono::nanoseconds budget);

 private:
  struct Job;
  // Opens what a job reads, on the job's thread.
  using ReaderSource = std::function<Result<std::unique_ptr<platform::ReadFile>>()>;
  DigestOutcome shareOrStart(const std::string& key, ReaderSource source,
                             std::chrono::nanoseconds budget);
  void runJob(const std::string& key, const ReaderSource& source, const std::shared_ptr<Job>& job);

  platform::FileSystem& fs_;
  platform::ThreadLauncher& threads_;
  const platform::Clock& clock_;
  std::mutex tableMutex_;
  // Keyed by the path text, and for held files also by their file key.
  std::map<std::string, std::shared_ptr<Job>> inFlight_;  // under tableMutex_
};

// The process-wide digest service on the real platform.
[[nodiscard]] DigestService& processDigests();

}  // namespace tavrune::owner
