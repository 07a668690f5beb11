/*
 * Serves a single exchange on a listener it is given: accept, check the peer's process, read the
 * length, read the body, write the frame back. One absolute deadline, computed on entry, is passed
 * through all of these steps, so time spent waiting for a client shortens what is left for the
 * frame.
 */
#include "pipe_probe/echo_side.h"

#include <memory>
#include <string>

#include "pipe_probe/frame.h"

namespace tavrune::pipe_probe {
namespace {

bool connectedFromProcess(const platform::PipeStream& connection, std::uint32_t processId) {
  const auto peer = connection.peerProcessId();
  return peer && *peer == processId;
}

Result<std::unique_ptr<platform::PipeStream>> acceptOwnClient(platform::PipeListener& listener,
                                                              const platform::Clock& clock,
                                                              platform::MonotonicTime deadline,
                                                              std::uint32_t ownProcessId) {
  for (;;) {
    TAVRUNE_ASSIGN_OR_RETURN(auto accepted, listener.tryAccept());
    const bool someone = accepted != nullptr;
    if (someone && connectedFromProcess(*accepted, ownProcessId)) return accepted;
    accepted.reset();  // a stranger's connection: closed unread
    // Tested after the attempt, so at least one accept is tried, and tested after strangers too,
    // so a steady run of them cannot keep the loop going past the deadline.
    if (clock.monotonicNow() >= deadline) return Error{0, std::string(kAcceptTimeoutText), {}};
    // Another client may wait right behind a stranger's; only an empty poll waits.
    if (!someone) clock.sleepFor(kAcceptPollInterval);
  }
}

}  // namespace

Status runEchoSide(platform::PipeListener& listener, const platform::Clock& clock,
                   std::uint32_t ownProcessId) {
  const auto deadline = clock.monotonicNow() + kEchoDeadline;
  TAVRUNE_ASSIGN_OR_RETURN(const auto connection,
                           acceptOwnClient(listener, clock, deadline, ownProcessId));
  platform::PipeStream& stream = *connection;

  TAVRUNE_ASSIGN_OR_RETURN(const std::uint32_t length, readFrameLength(stream, clock, deadline));
  // Must come before readFrameBody, which allocates length bytes up front: 512 passes, 513 is
  // refused.
  if (length > kMaxFrameLength) return frameTooLong(length);
  TAVRUNE_ASSIGN_OR_RETURN(const auto body, readFrameBody(stream, length, clock, deadline));
  return writeFrame(stream, body, clock, deadline);
}

}  // namespace tavrune::pipe_probe
