#include "service/owner/core_launch.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/utf8.h"
#include "service/owner/digest.h"
#include "service/owner/process_identity.h"

namespace tavrune::owner {
namespace {

// Hands `line` (without its terminator) to the log; false when it is not UTF-8 and the mirror
// must stop.
bool emit(std::string_view line, const LogWriter& log) {
  if (!platform::isValidUtf8(line)) return false;
  log(line);
  return true;
}

}  // namespace

// --- Admission ---

ExecutableAdmission admitExecutable(platform::ProcessServices& processes, DigestService& digests,
                                    const std::string& path, std::string_view admittedDigest) {
  auto held = processes.holdExecutable(path);
  if (!held) {
    if (auto folder = platform::untrustedFolderOf(held.error())) {
      return UntrustedExecutable{std::move(*folder)};
    }
    return RefusedExecutable{};
  }
  // Timed out or unreadable alike: the file could not be read in time.
  const auto digest = digests.digestHeldWithin(*held.value(), kAdmissionDigestBudget);
  const auto* text = std::get_if<DigestText>(&digest);
  if (text == nullptr) return RefusedExecutable{};
  if (text->hex == admittedDigest) return AdmittedExecutable{std::move(held).value()};
  if (!mayReportDigest(*held.value())) return RefusedExecutable{};
  return RefusedExecutable{text->hex};
}

std::string untrustedLocationText(std::string_view folder) {
  return "The helper program only starts the admitted core from a location that only "
         "administrators can change; " +
         std::string(folder) + " can be changed by others.";
}

bool mayReportDigest(platform::HeldExecutable& executable) {
  const auto readable = executable.readableByEveryone();
  return readable && *readable;
}

// --- The child ---

CoreChild::CoreChild(std::unique_ptr<platform::Process> process,
                     std::unique_ptr<platform::ReadFile> standardError)
    : process_(std::move(process)), standardError_(std::move(standardError)) {}

Result<platform::ProcessState> tryWait(CoreChild& child) {
  return child.process().poll();
}

Result<bool> awaitEnd(CoreChild& child, std::chrono::milliseconds timeout) {
  return child.process().wait(timeout);
}

// --- Spawn ---

Result<CoreChild> spawnCore(platform::ProcessServices& processes,
                            platform::HeldExecutable& executable, const std::string& path,
                            const std::string& arg) {
  TAVRUNE_ASSIGN_OR_RETURN(auto spawned, processes.spawn(executable, path, arg));
  return CoreChild(std::move(spawned.process), std::move(spawned.standardError));
}

// --- The standard-error mirror ---

void mirrorStandardError(platform::ReadFile& reader, const LogWriter& log) {
  std::array<std::byte, kStderrReadBytes> buffer{};
  // Carries an unfinished line from one read to the next. If the reads give "ab\ncd" and then
  // "e\r\nf", the first logs "ab" and keeps "cd", the second logs "cde" and keeps "f", and the end
  // of the stream logs "f".
  std::string pending;
  for (;;) {
    const auto n = reader.read(buffer);
    // An error returns and so skips the final emit, while end of stream breaks out of the loop to
    // reach it.
    if (!n) return;
    if (n.value() == 0) break;
    pending.append(reinterpret_cast<const char*>(buffer.data()), n.value());
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos;
         end = pending.find('\n', start)) {
      // The view points into pending, so nothing may be erased from pending until the lines found
      // in this pass have been logged.
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!emit(line, log)) return;
      start = end + 1;
    }
    // start is now just past the last line break, or 0 when there was none; a line longer than the
    // buffer therefore collects over several reads.
    pending.erase(0, start);
  }
  if (!pending.empty()) static_cast<void>(emit(pending, log));
}

void startStderrMirror(platform::ThreadLauncher& threads, const LogWriter& log, CoreChild& child) {
  // Shared ownership keeps the lambda below copyable and lets the reader outlive the child object,
  // which the caller may move or destroy while the thread runs.
  std::shared_ptr<platform::ReadFile> reader = child.takeStandardError();
  if (!reader) return;
  const Status started = threads.launch(std::string(kStderrMirrorThreadName), [reader, log] {
    try {
      mirrorStandardError(*reader, log);
    } catch (...) {
      // Out of memory while copying a line: the mirror ends, as it does on a read error.
    }
  });
  // The reader has already left the child, so calling this again for the same child does nothing.
  if (!started) log(kStderrMirrorNotStartedLine);
}

// --- The launches ---

Result<CoreChild> launchCore(const CoreServices& services, platform::HeldExecutable& executable,
                             const std::string& path, const std::string& arg) {
  TAVRUNE_ASSIGN_OR_RETURN(CoreChild child, spawnCore(services.processes, executable, path, arg));
  startStderrMirror(services.threads, services.log, child);
  return child;
}

LaunchOutcome launchOwnedCore(const CoreServices& services, platform::HeldExecutable& executable,
                              const LaunchRequest& request) {
  // No process is created for a requester that has gone or a deadline already spent.
  if (processLiveness(services.processes, request.owner) != ProcessLiveness::Alive) {
    return NotLaunched{std::string(kRequesterExitedBeforeSpawn)};
  }
  if (services.clock.monotonicNow() >= request.deadline) {
    return NotLaunched{std::string(kDeadlineExceededBeforeSpawn)};
  }
  auto spawned = spawnCore(services.processes, executable, request.path, request.arg);
  if (!spawned) return NotLaunched{spawned.error().fullText()};
  CoreChild child = std::move(spawned).value();

  // Read before the child is moved: the Launched initialiser below moves the child first, and
  // pid() on a moved-from child would dereference a null process.
  const std::uint32_t pid = child.pid();
  if (const auto startTime = processStartTime(child.process())) {
    startStderrMirror(services.threads, services.log, child);
    return Launched{std::move(child), CoreIdentity{pid, *startTime, request.canonicalPath}};
  }

  // A core that cannot be named could never be reclaimed later: it is ended now, given at least
  // the floor even past the deadline.
  const auto budget = std::clamp<std::chrono::nanoseconds>(
      timeLeft(services.clock, request.deadline), kUnnamedCoreKillFloor, kUnnamedCoreKillCap);
  TerminationRecord record = killAndConfirm(services.clock, child, budget);
  if (record.exitConfirmed()) return IdentityUnavailableGone{std::move(record)};
  // Destroying a CoreChild does not end its process, so dropping it here would leave a core that
  // may still run with nobody holding it.
  return IdentityUnavailableRunning{std::move(record), std::move(child)};
}

}  // namespace tavrune::owner
