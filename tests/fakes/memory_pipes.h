#pragma once
// In-memory pipes with failure injection, for the pipe probe's tests.
//
// Names are Windows-style ("\\.\pipe\{name}"). A listener holds its name until it is destroyed;
// creating a listener for a name that is held, or that `occupy` gave to "another process",
// fails with `nameTaken()`. `openClient` on a held name queues a connection that the listener's
// `tryAccept` hands out; on a name nobody holds it fails with `noSuchPipe()`. Destroying a
// listener breaks the connections it never accepted (their client end reads the end of the
// stream).
//
// Deterministic accept: `tryAccept` first waits (in real time, bounded by `kSafetyLimit`) until
// a client has tried its name (an open that succeeded or failed, or a failed client name check)
// and then answers the queued connection, or null when there is none. A probe's echo side thus
// either gets its client at once or never, whatever the threads' timing.
//
// Processes: every end belongs to the process given at construction and reports it as its peer's,
// unless a test makes a stranger appear: `serveAs(pid)` makes the client ends opened later report
// `pid` as their server's process (another process answers the name), and
// `strangerConnectsFirst(pid)` queues, on every listener created later, a connection of process
// `pid` before any other; it sends nothing and stays open until the server closes it.
//
// Time limits are recorded (`clientTimeLimits`: those of the client end's open, writes and reads,
// in order), not honoured: the fake's waits end by the test's holds and releases.
//
// Streams are unbounded byte queues in each direction. Destroying an end is the end of the
// stream for the other end's reads; a write towards an end that is gone fails with
// `brokenPipe()`.
//
// Faults:
// - `fail(step, error)`: every later call of `step` fails with `error` (I/O steps also break the
//   connection, as a real failed pipe would); `throwOn(step)` makes it throw instead.
// - `replaceReplies(bytes)`: on every later connection the client end reads `bytes` and then the
//   end of the stream, and what the server end writes is dropped.
// - `holdServerReads()`: server-end reads wait until `releaseHolds()` (or the destructor), then
//   fail with the end of the stream.
// - `holdAccepts()`: `tryAccept` waits until `releaseHolds()` (or the destructor) before it
//   does anything else.
// - `holdClientCloses()`: destroying a client end waits until `releaseHolds()` (or the
//   destructor), so that a test knows its owner has got that far.
//
// Thread safety: all members may be called from any thread. Listeners and streams may outlive
// the MemoryPipes that made them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipes.h"

namespace tavrune::testing {

class MemoryPipes final : public platform::PipeServices {
 public:
  enum class Step {
    ServerName,
    ClientName,
    Create,
    SetNonBlocking,
    Accept,
    Connect,
    ClientWrite,
    ClientRead,
    PeerId
  };
  static constexpr std::chrono::seconds kSafetyLimit{10};

  explicit MemoryPipes(std::uint32_t processId);
  ~MemoryPipes() override;
  MemoryPipes(const MemoryPipes&) = delete;
  MemoryPipes& operator=(const MemoryPipes&) = delete;

  std::string fullName(std::string_view name) const override;
  Status checkServerName(std::string_view fullName) const override;
  Status checkClientName(std::string_view fullName) const override;
  Result<std::unique_ptr<platform::PipeListener>> createListener(
      std::string_view fullName) override;
  Result<std::unique_ptr<platform::PipeStream>> openClient(
      std::string_view fullName, std::chrono::nanoseconds timeLimit) override;

  void fail(Step step, Error error);
  void throwOn(Step step);
  void occupy(std::string fullName);
  void replaceReplies(std::string bytes);
  void holdServerReads();
  void holdClientCloses();
  void holdAccepts();
  void releaseHolds();
  void serveAs(std::uint32_t processId);
  void strangerConnectsFirst(std::uint32_t processId);

  [[nodiscard]] static Error nameTaken();
  [[nodiscard]] static Error noSuchPipe();
  [[nodiscard]] static Error brokenPipe();

  // Waits until a client-end read is waiting for data; false after `limit`.
  [[nodiscard]] bool waitForWaitingClientRead(std::chrono::milliseconds limit = kSafetyLimit);
  // Waits until a server-end read is held; false after `limit`.
  [[nodiscard]] bool waitForHeldServerRead(std::chrono::milliseconds limit = kSafetyLimit);
  // Waits until the destruction of a client end is held; false after `limit`.
  [[nodiscard]] bool waitForHeldClientClose(std::chrono::milliseconds limit = kSafetyLimit);
  // Waits until a `tryAccept` is held; false after `limit`.
  [[nodiscard]] bool waitForHeldAccept(std::chrono::milliseconds limit = kSafetyLimit);
  // Whether a listener holds `fullName`.
  [[nodiscard]] bool nameHeld(std::string_view fullName) const;
  // Names of the listeners created, in order.
  [[nodiscard]] std::vector<std::string> createdNames() const;
  // Every byte the server ends have read.
  [[nodiscard]] std::string serverReceived() const;
  // How many `tryAccept` calls found no client.
  [[nodiscard]] std::size_t emptyAccepts() const;
  // How many strangers' connections (`strangerConnectsFirst`) the server end closed.
  [[nodiscard]] std::size_t strangersDropped() const;
  // Every byte the strangers' client ends were sent.
  [[nodiscard]] std::string strangersReceived() const;
  [[nodiscard]] std::vector<std::chrono::nanoseconds> clientTimeLimits() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrune::testing
