#include "service/owner/digest.h"

#include <array>
#include <condition_variable>

#include "platform/sha256.h"

namespace tavrune::owner {

namespace {

std::string toHex(const platform::Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace

std::optional<std::string> readerDigest(platform::ReadFile& reader) {
  auto hasher = platform::newSha256();
  if (!hasher) return std::nullopt;
  std::array<std::byte, kDigestChunkBytes> chunk{};
  for (;;) {
    const auto n = reader.read(chunk);
    if (!n) return std::nullopt;
    if (n.value() == 0) break;
    if (!hasher.value()->update(std::span(chunk).first(n.value()))) return std::nullopt;
  }
  auto digest = hasher.value()->finish();
  if (!digest) return std::nullopt;
  return toHex(digest.value());
}

std::optional<std::string> fileDigest(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openRead(path);
  if (!file) return std::nullopt;
  return readerDigest(*file.value());
}

struct DigestService::Job {
  std::mutex mutex;
  std::condition_variable done;
  // Pending while empty.
  std::optional<DigestOutcome> result;  // under mutex
};

void DigestService::runJob(const std::string& key, const ReaderSource& source,
                           const std::shared_ptr<Job>& job) {
  std::optional<std::string> digest;
  if (auto reader = source()) digest = readerDigest(*reader.value());
  {
    const std::lock_guard lock(tableMutex_);
    inFlight_.erase(key);
  }
  {
    const std::lock_guard lock(job->mutex);
    job->result = digest ? DigestOutcome(DigestText{std::move(*digest)}) : DigestFailed{};
  }
  job->done.notify_all();
}

DigestOutcome DigestService::digestWithin(const std::string& path,
                                          std::chrono::nanoseconds budget) {
  return shareOrStart(
      path, [this, path] { return fs_.openRead(path); }, budget);
}

DigestOutcome DigestService::digestHeldWithin(platform::HeldExecutable& executable,
                                              const std::string& path,
                                              std::chrono::nanoseconds budget) {
  auto fileKey = executable.fileKey();
  if (!fileKey) return DigestFailed{};
  // The reader is opened here, while the caller holds the executable; the job may outlive it.
  auto reader = executable.reopenForReading();
  if (!reader) return DigestFailed{};
  auto shared = std::make_shared<std::unique_ptr<platform::ReadFile>>(std::move(reader).value());
  // A NUL cannot occur in a path that could be held, so it separates the two parts unambiguously.
  std::string key = path;
  key += '\0';
  key += fileKey.value();
  return shareOrStart(
      key,
      [shared]() -> Result<std::unique_ptr<platform::ReadFile>> {
        if (!*shared) return Error{0, "the held file's reader was already used", {}};
        return std::move(*shared);
      },
      budget);
}

DigestOutcome DigestService::shareOrStart(const std::string& key, ReaderSource source,
                                          std::chrono::nanoseconds budget) {
  std::shared_ptr<Job> job;
  bool starter = false;
  {
    const std::lock_guard lock(tableMutex_);
    if (auto it = inFlight_.find(key); it != inFlight_.end()) {
      job = it->second;
    } else {
      job = std::make_shared<Job>();
      inFlight_.emplace(key, job);
      starter = true;
    }
  }
  if (starter) {
    const Status started = threads_.launch(
        "w4b-hash", [this, key, source = std::move(source), job] { runJob(key, source, job); });
    if (!started) {
      {
        const std::lock_guard lock(tableMutex_);
        inFlight_.erase(key);
      }
      {
        // Anyone who joined meanwhile learns the failure instead of waiting out its budget.
        const std::lock_guard lock(job->mutex);
        job->result = DigestFailed{};
      }
      job->done.notify_all();
      return DigestFailed{};
    }
  }
  const auto deadline = clock_.monotonicNow() + budget;
  std::unique_lock lock(job->mutex);
  if (!clock_.waitUntil(job->done, lock, deadline, [&] { return job->result.has_value(); })) {
    return DigestTimedOut{};
  }
  return *job->result;
}

DigestService& processDigests() {
  // Never destroyed: "w4b-hash" threads may still be running when the process exits.
  static DigestService* const service = new DigestService(
      platform::localFileSystem(), platform::systemThreads(), platform::systemClock());
  return *service;
}

}  // namespace tavrune::owner
