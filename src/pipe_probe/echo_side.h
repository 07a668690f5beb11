#pragma once
// The echo side of a pipe probe: the server end that sends the probe's frame back to the probe's
// own client, and to nobody else.
//
// `runEchoSide` sets its deadline kEchoDeadline after it begins, on `clock`; every wait of it
// ends there. It polls the listener for a client (`tryAccept`), sleeping kAcceptPollInterval
// between attempts on `clock`, until a client of process `ownProcessId` is connected. A client
// of another process, or one whose process cannot be told, is closed at once, unread and
// unanswered, and the accepting goes on. When the deadline has passed without a client of its
// own, it ends with kAcceptTimeoutText. It then reads one frame (a length above kMaxFrameLength
// ends it with frameTooLong, before any of the body is read), writes the frame back unchanged
// (the four length bytes, then the bytes) and closes the connection; a client that sends nothing
// or reads nothing holds it until the deadline, and the read or write then ends it with
// platform::kTimedOutText. Any accept or I/O error ends it with that error. The listener stays
// open; its owner closes it.
//
// Thread safety: runs on the calling thread (the probe's echo thread); the listener serialises
// its own calls.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/clock.h"
#include "platform/pipes.h"
#include "platform/result.h"

namespace tavrune::pipe_probe {

inline constexpr std::chrono::milliseconds kEchoDeadline{1200};
inline constexpr std::chrono::milliseconds kAcceptPollInterval{50};
inline constexpr std::string_view kAcceptTimeoutText = "accept timeout";

[[nodiscard]] Status runEchoSide(platform::PipeListener& listener, const platform::Clock& clock,
                                 std::uint32_t ownProcessId);

}  // namespace tavrune::pipe_probe
