#pragma once
// A pipe stream and a listener that play a script, for the single-threaded tests of the frame
// format and the echo side.
//
// `ScriptedStream` reads from a ScriptedReads script (readExact fails with the end-of-stream
// text when the script runs out, or with the script's error) and records what is read and
// written; a write can be made to fail. `ScriptedListener` answers `tryAccept` from a list of
// outcomes (a connection, no client, or an error), then no client for ever, and counts the
// attempts.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fakes/scripted_reads.h"
#include "platform/pipes.h"

namespace tavrune::testing {

struct StreamLog {
  std::string written;
  std::size_t bytesRead = 0;
  bool closed = false;
};

class ScriptedStream final : public platform::PipeStream {
 public:
  ScriptedStream(std::vector<Result<std::string>> reads, std::shared_ptr<StreamLog> log,
                 std::optional<Error> writeFailure = std::nullopt)
      : reads_(std::move(reads)), log_(std::move(log)), writeFailure_(std::move(writeFailure)) {}
  ~ScriptedStream() override { log_->closed = true; }

  Status readExact(std::span<std::byte> buffer) override {
    while (!buffer.empty()) {
      auto got = reads_.read(buffer);
      if (!got) return got.error();
      if (*got == 0) return Error{0, std::string(platform::kShortReadText), {}};
      log_->bytesRead += *got;
      buffer = buffer.subspan(*got);
    }
    return {};
  }

  Status writeAll(std::span<const std::byte> bytes) override {
    if (writeFailure_) return *writeFailure_;
    log_->written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }

 private:
  ScriptedReads reads_;
  std::shared_ptr<StreamLog> log_;
  std::optional<Error> writeFailure_;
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
