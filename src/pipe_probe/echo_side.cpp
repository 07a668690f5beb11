#include "pipe_probe/echo_side.h"

#include <memory>
#include <string>

#include "pipe_probe/frame.h"

namespace tavrune::pipe_probe {
namespace {

Result<std::unique_ptr<platform::PipeStream>> acceptWithin(platform::PipeListener& listener,
                                                           const platform::Clock& clock) {
  const auto deadline = clock.monotonicNow() + kAcceptDeadline;
  for (;;) {
    auto accepted = listener.tryAccept();
    if (!accepted || *accepted) return accepted;
    if (clock.monotonicNow() >= deadline) return Error{0, std::string(kAcceptTimeoutText), {}};
    clock.sleepFor(kAcceptPollInterval);
  }
}

}  // namespace

Status runEchoSide(platform::PipeListener& listener, const platform::Clock& clock) {
  auto connection = acceptWithin(listener, clock);
  if (!connection) return connection.error();
  platform::PipeStream& stream = **connection;

  auto length = readFrameLength(stream);
  if (!length) return length.error();
  if (*length > kMaxFrameLength) return frameTooLong(*length);
  auto body = readFrameBody(stream, *length);
  if (!body) return body.error();
  return writeFrame(stream, *body);
}

}  // namespace tavrune::pipe_probe
