#pragma once
// Shared set-up for the tests of process identity, the core's launch and the core slot.
//
// `OwnerWorld` wires CoreServices to fakes: a FakeClock, FakeProcesses on that clock, a
// FakeFileSystem that holds the files the digest service reads, a thread launcher of the test's
// choice (a testing::FakeThreads in the mode the test needs) and a log that records every line.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_processes.h"
#include "fakes/fake_threads.h"
#include "platform/threads.h"
#include "service/owner/core_launch.h"
#include "service/owner/core_services.h"
#include "service/owner/digest.h"

namespace tavrune::owner::testsupport {

// SHA-256 of "abc", the contents of the admitted core in these tests.
inline const std::string kAdmitted =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline const std::string kAdmittedContents = "abc";

class RecordingLog {
 public:
  [[nodiscard]] LogWriter writer() {
    return [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Everything a test of this subsystem runs on. Members are declared in the order they must be
// built; the thread launcher is destroyed after the services that start threads on it.
struct OwnerWorld {
  explicit OwnerWorld(platform::ThreadLauncher& launcher, std::string admitted = kAdmitted)
      : threads(launcher),
        admittedDigest(std::move(admitted)),
        digests(files, threads, clock),
        services{.processes = processes,
                 .clock = clock,
                 .threads = threads,
                 .log = log.writer(),
                 .digests = digests,
                 .admittedDigest = admittedDigest} {}

  testing::FakeClock clock;
  testing::FakeProcesses processes{clock};
  testing::FakeFileSystem files;
  platform::ThreadLauncher& threads;
  RecordingLog log;
  std::string admittedDigest;
  DigestService digests;
  CoreServices services;
};

// Adds the process `spec` and holds it as a child (all rights, no standard-error reader).
inline CoreChild childOf(testing::FakeProcesses& processes, testing::FakeProcessSpec spec) {
  const std::uint32_t pid = spec.pid;
  processes.add(std::move(spec));
  auto process = processes.open(pid, platform::ProcessAccess::Terminate |
                                         platform::ProcessAccess::QueryLimitedInformation |
                                         platform::ProcessAccess::Synchronize);
  return CoreChild(std::move(process).value(), nullptr);
}

}  // namespace tavrune::owner::testsupport
