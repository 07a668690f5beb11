#include "service/owner/digest.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <span>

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

// Hashes `reader` to its end in blocks of kDigestBlockBytes, asking `goOn` before each read;
// nothing when a read or the hash fails or `goOn` says no.
std::optional<std::string> digestInBlocks(platform::ReadFile& reader,
                                          const std::function<bool()>& goOn) {
  auto hasher = platform::newSha256();
  if (!hasher) return std::nullopt;
  const auto block = std::make_unique_for_overwrite<std::byte[]>(kDigestBlockBytes);
  const std::span<std::byte> buffer(block.get(), kDigestBlockBytes);
  for (;;) {
    if (!goOn()) return std::nullopt;
    const auto n = reader.read(buffer);
    if (!n) return std::nullopt;
    if (n.value() == 0) break;
    if (!hasher.value()->update(buffer.first(n.value()))) return std::nullopt;
  }
  auto digest = hasher.value()->finish();
  if (!digest) return std::nullopt;
  return toHex(digest.value());
}

}  // namespace

std::optional<std::string> readerDigest(platform::ReadFile& reader) {
  return digestInBlocks(reader, [] { return true; });
}

std::optional<std::string> fileDigest(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openRead(path);
  if (!file) return std::nullopt;
  return readerDigest(*file.value());
}

struct DigestService::Job {
  // Callers waiting for the result, the starter included; 0 once all of them gave up.
  std::size_t waiters = 1;  // under the service's tableMutex_
  std::mutex mutex;
  std::condition_variable done;
  // Pending while empty.
  std::optional<DigestOutcome> result;  // under mutex
};

void DigestService::eraseLocked(const std::string& key, const std::shared_ptr<Job>& job) {
  // A later computation of the same key may have taken the entry once this one left it.
  if (const auto it = inFlight_.find(key); it != inFlight_.end() && it->second == job) {
    inFlight_.erase(it);
  }
}

bool DigestService::stillWanted(const std::string& key, const std::shared_ptr<Job>& job) {
  const std::lock_guard lock(tableMutex_);
  if (job->waiters > 0) return true;
  eraseLocked(key, job);
  return false;
}

void DigestService::finish(const std::string& key, const std::shared_ptr<Job>& job,
                           DigestOutcome outcome) {
  {
    const std::lock_guard lock(tableMutex_);
    eraseLocked(key, job);
    --running_;
  }
  tableChanged_.notify_all();
  {
    const std::lock_guard lock(job->mutex);
    job->result = std::move(outcome);
  }
  job->done.notify_all();
}

void DigestService::runJob(const std::string& key, const ReaderSource& source,
                           const std::shared_ptr<Job>& job) {
  std::optional<std::string> digest;
  {
    // Closed before the place is freed, so that no more files are open than computations run.
    auto reader = source();
    if (reader) {
      digest = digestInBlocks(*reader.value(), [&] { return stillWanted(key, job); });
    }
  }
  finish(key, job, digest ? DigestOutcome(DigestText{std::move(*digest)}) : DigestFailed{});
}

DigestOutcome DigestService::digestWithin(const std::string& path,
                                          std::chrono::nanoseconds budget) {
  if (path.find('\0') != std::string::npos) return DigestFailed{};
  return shareOrStart(
      path, [this, path] { return fs_.openRead(path); }, budget);
}

std::optional<std::string> DigestService::recall(const std::string& key) {
  const std::lock_guard lock(tableMutex_);
  const auto it = std::find_if(remembered_.begin(), remembered_.end(),
                               [&](const RememberedDigest& entry) { return entry.key == key; });
  if (it == remembered_.end()) return std::nullopt;
  remembered_.splice(remembered_.begin(), remembered_, it);
  return it->hex;
}

void DigestService::remember(const std::string& key, const std::string& hex) {
  const std::lock_guard lock(tableMutex_);
  std::erase_if(remembered_, [&](const RememberedDigest& entry) { return entry.key == key; });
  if (remembered_.size() >= kRememberedDigests) {
    // The least recently used entry that is not a kept digest, unless this one is kept too or
    // every entry is.
    auto out = std::prev(remembered_.end());
    if (hex != kept_) {
      const auto other = std::find_if(remembered_.rbegin(), remembered_.rend(),
                                      [&](const RememberedDigest& e) { return e.hex != kept_; });
      if (other == remembered_.rend()) return;  // room only for kept digests
      out = std::prev(other.base());
    }
    remembered_.erase(out);
  }
  remembered_.push_front(RememberedDigest{key, hex});
}

DigestOutcome DigestService::digestHeldWithin(platform::HeldExecutable& executable,
                                              std::chrono::nanoseconds budget) {
  // Never read: what the kernel makes up may block a reader, or be what its caller may not know.
  const auto pseudo = executable.onPseudoFileSystem();
  if (!pseudo || *pseudo) return DigestFailed{};
  auto fileKey = executable.fileKey();
  const auto before = executable.stamp();
  if (!fileKey || !before) return DigestFailed{};
  // A NUL cannot occur in a path that is hashed, so a key that begins with one is a held file's.
  std::string key(1, '\0');
  key += fileKey.value();
  key += '\0' + std::to_string(before->size) + ':' + std::to_string(before->lastWrite) + ':' +
         std::to_string(before->change);
  if (auto hex = recall(key)) return DigestText{std::move(*hex)};

  // The reader is opened here, while the caller holds the executable; the job may outlive it.
  auto reader = executable.reopenForReading();
  if (!reader) return DigestFailed{};
  auto shared = std::make_shared<std::unique_ptr<platform::ReadFile>>(std::move(reader).value());
  DigestOutcome outcome = shareOrStart(
      key,
      [shared]() -> Result<std::unique_ptr<platform::ReadFile>> {
        if (!*shared) return plainError("the held file's reader was already used");
        return std::move(*shared);
      },
      budget);
  if (const auto* digest = std::get_if<DigestText>(&outcome)) {
    const auto after = executable.stamp();
    if (after && *after == *before) remember(key, digest->hex);
  }
  return outcome;
}

DigestOutcome DigestService::shareOrStart(const std::string& key, ReaderSource source,
                                          std::chrono::nanoseconds budget) {
  const auto deadline = clock_.monotonicNow() + budget;
  std::shared_ptr<Job> job;
  bool starter = false;
  {
    std::unique_lock lock(tableMutex_);
    // A computation of the same key is joined at once; starting one waits for a place.
    const auto mayGoOn = [&] {
      return inFlight_.contains(key) || running_ < kMaxDigestComputations;
    };
    if (!mayGoOn() && !clock_.waitUntil(tableChanged_, lock, deadline, mayGoOn)) {
      return DigestTimedOut{};
    }
    if (auto it = inFlight_.find(key); it != inFlight_.end()) {
      job = it->second;
      ++job->waiters;
    } else {
      job = std::make_shared<Job>();
      inFlight_.emplace(key, job);
      ++running_;
      starter = true;
    }
  }
  if (!starter) {
    source = nullptr;  // a held file's reader is not kept open while this caller waits
  } else {
    const Status started = threads_.launch(
        "w4b-hash", [this, key, source = std::move(source), job] { runJob(key, source, job); });
    if (!started) {
      // Anyone who joined meanwhile learns the failure instead of waiting out its budget.
      finish(key, job, DigestFailed{});
      return DigestFailed{};
    }
  }
  {
    std::unique_lock lock(job->mutex);
    if (clock_.waitUntil(job->done, lock, deadline, [&] { return job->result.has_value(); })) {
      return *job->result;
    }
  }
  {
    const std::lock_guard lock(tableMutex_);
    --job->waiters;
  }
  return DigestTimedOut{};
}

}  // namespace tavrune::owner
