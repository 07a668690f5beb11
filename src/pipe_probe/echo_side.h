#pragma once
// The echo side of a pipe probe: the server end that sends the probe's frame back.
//
// `runEchoSide` polls the listener for a client (`tryAccept`) until one is connected, sleeping
// kAcceptPollInterval between attempts on `clock`; when kAcceptDeadline has passed since it
// began without a client, it ends with kAcceptTimeoutText. It then reads one frame (a length
// above kMaxFrameLength ends it with frameTooLong, before any of the body is read), writes the
// frame back unchanged (the four length bytes, then the bytes) and closes the connection. Any
// accept or I/O error ends it with that error. The listener stays open; its owner closes it.
//
// Thread safety: runs on the calling thread (the probe's echo thread); the listener serialises
// its own calls.

#include <chrono>
#include <string_view>

#include "platform/clock.h"
#include "platform/pipes.h"
#include "platform/result.h"

namespace tavrune::pipe_probe {

inline constexpr std::chrono::milliseconds kAcceptDeadline{1200};
inline constexpr std::chrono::milliseconds kAcceptPollInterval{50};
inline constexpr std::string_view kAcceptTimeoutText = "accept timeout";

[[nodiscard]] Status runEchoSide(platform::PipeListener& listener, const platform::Clock& clock);

}  // namespace tavrune::pipe_probe
