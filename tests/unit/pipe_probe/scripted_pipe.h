#pragma once
// A pipe stream and a listener that play a script, for the single-threaded tests of the frame
// format and the echo side.
//
// `ScriptedStream` reads from a ScriptedReads script (readExact fails with the end-of-stream
// text when the script runs out, or with the script's error) and records what is read and
// written and the time limits of its calls; a write can be made to fail. It names
// kScriptedProcess as its peer unless told another process. Given a fake clock, a stream whose
// script has run out is silent instead: a read then waits out its whole time limit on that clock
// and fails with platform::kTimedOutText. `ScriptedListener` answers `tryAccept` from a list of
// outcomes (a connection, no client, or an error), then no client for ever, and counts the
// attempts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/scripted_reads.h"
#include "platform/pipes.h"

namespace tavrune::testing {

inline constexpr std::uint32_t kScriptedProcess = 4242;

struct StreamLog {
  std::string written;
  std::size_t bytesRead = 0;
  bool closed = false;
  std::vector<std::chrono::nanoseconds> readLimits;
  std::vector<std::chrono::nanoseconds> writeLimits;
};

class ScriptedStream final : public platform::PipeStream {
 public:
  ScriptedStream(std::vector<Result<std::string>> reads, std::shared_ptr<StreamLog> log,
                 std::optional<Error> writeFailure = std::nullopt,
                 Result<std::uint32_t> peer = kScriptedProcess, FakeClock* silentOn = nullptr)
      : reads_(std::move(reads)),
        log_(std::move(log)),
        writeFailure_(std::move(writeFailure)),
        peer_(std::move(peer)),
        silentOn_(silentOn) {}
  ~ScriptedStream() override { log_->closed = true; }

  Status readExact(std::span<std::byte> buffer, std::chrono::nanoseconds timeLimit) override {
    log_->readLimits.push_back(timeLimit);
    while (!buffer.empty()) {
      if (silentOn_ != nullptr && reads_.exhausted()) {
        silentOn_->advance(timeLimit);
        return plainError(platform::kTimedOutText);
      }
      auto got = reads_.read(buffer);
      if (!got) return got.error();
      if (*got == 0) return plainError(platform::kShortReadText);
      log_->bytesRead += *got;
      buffer = buffer.subspan(*got);
    }
    return {};
  }

  Status writeAll(std::span<const std::byte> bytes, std::chrono::nanoseconds timeLimit) override {
    log_->writeLimits.push_back(timeLimit);
    if (writeFailure_) return *writeFailure_;
    log_->written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }

  Result<std::uint32_t> peerProcessId() const override { return peer_; }

 private:
  ScriptedReads reads_;
  std::shared_ptr<StreamLog> log_;
  std::optional<Error> writeFailure_;
  Result<std::uint32_t> peer_;
  FakeClock* silentOn_;
};

class ScriptedListener final : public platform::PipeListener {
 public:
  struct NoClient {};
  using Outcome = std::variant<std::unique_ptr<platform::PipeStream>, NoClient, Error>;

  void push(Outcome outcome) { outcomes_.push_back(std::move(outcome)); }

  Status setNonBlocking() override { return {}; }

  Result<std::unique_ptr<platform::PipeStream>> tryAccept() override {
    ++attempts_;
    if (outcomes_.empty()) return std::unique_ptr<platform::PipeStream>();
    Outcome next = std::move(outcomes_.front());
    outcomes_.pop_front();
    if (auto* stream = std::get_if<std::unique_ptr<platform::PipeStream>>(&next)) {
      return std::move(*stream);
    }
    if (auto* error = std::get_if<Error>(&next)) return *error;
    return std::unique_ptr<platform::PipeStream>();
  }

  [[nodiscard]] std::size_t attempts() const { return attempts_; }

 private:
  std::deque<Outcome> outcomes_;
  std::size_t attempts_ = 0;
};

}  // namespace tavrune::testing
