#pragma once
// `CoreChild`: a core process that the service started and holds, with the read end of the pipe
// that is the core's standard error until the mirror takes it.
//
// Releasing (destroying) a CoreChild closes its handles; it never ends the process.
//
// - `tryWait`: a zero-time status poll: `Exited` with the exit code, `Running`, or the platform
//   error.
// - `awaitEnd`: waits at most `timeout` for the process to end and returns as soon as it has
//   (Windows: WaitForSingleObject on the process handle; Linux: poll() on its pidfd); true when
//   it ended, the platform error when the process cannot be waited on.
// - `kill`: asks the process to end (exit code 1). Refused with access denied, the child is
//   polled once: when that poll works (the child has ended or still runs) the kill counts as
//   done; when it fails too, the access-denied error is returned. Any other refusal is returned.
//
// Thread safety: a CoreChild is used by one thread at a time (its holder, under the core slot
// lock).

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/result.h"

namespace tavrune::owner {

class CoreChild {
 public:
  // `process` must not be null.
  CoreChild(std::unique_ptr<platform::Process> process,
            std::unique_ptr<platform::ReadFile> standardError);

  CoreChild(CoreChild&&) noexcept = default;
  CoreChild& operator=(CoreChild&&) noexcept = default;
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;
  ~CoreChild() = default;

  [[nodiscard]] std::uint32_t pid() const { return process_->pid(); }
  [[nodiscard]] platform::Process& process() { return *process_; }

  [[nodiscard]] bool hasStandardError() const { return standardError_ != nullptr; }
  // Removes the standard-error reader; null when it was taken before.
  [[nodiscard]] std::unique_ptr<platform::ReadFile> takeStandardError() {
    return std::move(standardError_);
  }

 private:
  std::unique_ptr<platform::Process> process_;
  std::unique_ptr<platform::ReadFile> standardError_;
};

[[nodiscard]] Result<platform::ProcessState> tryWait(CoreChild& child);

[[nodiscard]] Result<bool> awaitEnd(CoreChild& child, std::chrono::milliseconds timeout);

[[nodiscard]] Status kill(CoreChild& child);

}  // namespace tavrune::owner
