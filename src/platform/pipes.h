#pragma once
// Local pipes: a named, connection-oriented byte stream between two ends in this machine.
//
// Windows: a named pipe "\\.\pipe\{name}", duplex, byte mode, overlapped handles, remote clients
// rejected; I/O is one ReadFileEx/WriteFileEx at a time, waited for with an alertable SleepEx and
// cancelled (CancelIoEx) when its time limit runs out. Every instance carries a DACL with one
// entry, which grants all access to the user of this process's token and nobody else; a client
// opens with SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, so a server can identify it but not
// act as it.
// Linux: a Unix-domain stream socket in the abstract namespace, written "@{name}" (the leading
// NUL of the socket address shown as "@"). Abstract names need no file and vanish with the last
// socket that holds them, so nothing of a pipe outlives its process. They have no permissions:
// any process of the machine may connect, so a user of these pipes checks its peer.
//
// First instance: `createListener` fails when the name already exists, whoever made it first
// (Windows: FILE_FLAG_FIRST_PIPE_INSTANCE, ERROR_ACCESS_DENIED; Linux: bind, EADDRINUSE). Wine
// does not enforce this for pipes that allow unlimited instances.
//
// The peer: `peerProcessId` names the process at the other end of a connection (Windows: the
// server end asks GetNamedPipeClientProcessId, the client end GetNamedPipeServerProcessId; Linux:
// SO_PEERCRED, the process that connected, or the one that made the listener). The pipes do not
// judge the peer; their user decides whom it talks to.
//
// Time limits: every call that may wait takes the longest it may wait. A call whose limit runs
// out fails with kTimedOutText (code 0); a limit of zero still makes one attempt that does not
// wait. The limits are measured by the system's own timers.
//
// Ends of a stream: a read that meets the end of the stream before its buffer is full fails with
// kShortReadText, a write that transfers nothing with kShortWriteText (both with code 0); a peer
// that has gone away counts as the end of the stream on reads. Every other failure carries the
// system's code and "{message} (os error {code})".
//
// Thread safety: `PipeServices` may be used from any thread. A `PipeListener` may be used from
// any thread (it serialises its calls with a mutex of its own). A `PipeStream` is used by one
// thread at a time. Destroying an object closes what it holds.
//
// Misuse: trusting whoever connected without checking `peerProcessId` (on Linux any process of
// the machine may connect); going on with a stream after a failed `readExact` or `writeAll`
// (part of the bytes may have moved, so the stream's framing is lost).
//
// Example:
//
//   const std::string name = pipes.fullName("probe");  // "\\.\pipe\probe" or "@probe"
//   TAVRUNE_TRY(pipes.checkServerName(name));
//   TAVRUNE_ASSIGN_OR_RETURN(auto listener, pipes.createListener(name));  // fails if it exists
//   TAVRUNE_ASSIGN_OR_RETURN(auto client, pipes.openClient(name, std::chrono::seconds(1)));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavrune::platform {

inline constexpr std::string_view kShortReadText = "failed to fill whole buffer";
inline constexpr std::string_view kShortWriteText = "failed to write whole buffer";
inline constexpr std::string_view kTimedOutText = "timed out";

// One connected end: a blocking byte stream.
class PipeStream {
 public:
  virtual ~PipeStream() = default;
  // Reads exactly `buffer.size()` bytes within `timeLimit`.
  [[nodiscard]] virtual Status readExact(std::span<std::byte> buffer,
                                         std::chrono::nanoseconds timeLimit) = 0;
  // Writes every byte of `bytes` within `timeLimit`.
  [[nodiscard]] virtual Status writeAll(std::span<const std::byte> bytes,
                                        std::chrono::nanoseconds timeLimit) = 0;
  // The process id of the other end.
  [[nodiscard]] virtual Result<std::uint32_t> peerProcessId() const = 0;
};

// The server side of one pipe name: the instance that waits for the next client.
class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Makes accepting non-blocking (Windows: PIPE_NOWAIT on the waiting instance), so that every
  // later waiting instance is made non-blocking too and every accepted connection is switched
  // back to blocking reads and writes.
  [[nodiscard]] virtual Status setNonBlocking() = 0;
  // One attempt to take a connected client, after `setNonBlocking`: the connection, or null when
  // no client is waiting. A client that came and went is skipped at once. On Windows a new
  // waiting instance takes the connected one's place before it is handed out.
  [[nodiscard]] virtual Result<std::unique_ptr<PipeStream>> tryAccept() = 0;
};

class PipeServices {
 public:
  virtual ~PipeServices() = default;

  // The platform's full name of pipe `name`: "\\.\pipe\{name}" or "@{name}".
  [[nodiscard]] virtual std::string fullName(std::string_view name) const = 0;

  // Whether `fullName` is usable for a listener / for a client (Windows: longer than 8
  // characters, of the form \\{host}\pipe\{name}, no NUL, convertible to UTF-16; Linux: "@" and a
  // name of 1 to 107 bytes without NUL).
  [[nodiscard]] virtual Status checkServerName(std::string_view fullName) const = 0;
  [[nodiscard]] virtual Status checkClientName(std::string_view fullName) const = 0;

  // Creates the first instance of `fullName`, ready for clients (blocking accept until
  // `setNonBlocking`).
  [[nodiscard]] virtual Result<std::unique_ptr<PipeListener>> createListener(
      std::string_view fullName) = 0;

  // Opens a client end of `fullName`. While every instance is busy it waits for one, at most
  // `timeLimit` in all (Windows: WaitNamedPipeW with the time left, then a new open; Linux: a
  // connect with SO_SNDTIMEO while the listener's backlog is full).
  [[nodiscard]] virtual Result<std::unique_ptr<PipeStream>> openClient(
      std::string_view fullName, std::chrono::nanoseconds timeLimit) = 0;
};

}  // namespace tavrune::platform
