#pragma once
// GET /ping: tells the client the admitted digest, that this helper speaks the owner protocol,
// and the boot epoch of this process run.
//
// Answer: status 200, Content-Type "text/plain; charset=utf-8", the digest as the body, and the
// two helper headers "x-pelorin-helper-owner-protocol: 1" and "x-pelorin-helper-boot-epoch:
// {epoch in decimal}". No other answer of the API carries these headers.
//
// Thread safety: the handler reads only the digest it holds and calls `epoch`, which must itself
// be callable from any thread (BootEpoch::value is).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "service/hub/http_message.h"

namespace tavrune::hub {

inline constexpr std::string_view kOwnerProtocolHeader = "x-pelorin-helper-owner-protocol";
inline constexpr std::string_view kOwnerProtocolVersion = "1";
inline constexpr std::string_view kBootEpochHeader = "x-pelorin-helper-boot-epoch";

[[nodiscard]] HttpResponse pingAnswer(std::string_view digest, std::uint64_t bootEpoch);

// The ping handler over `digest` (the admitted digest) and `epoch` (the boot epoch source).
[[nodiscard]] RouteAction makePingHandler(std::string digest, std::function<std::uint64_t()> epoch);

}  // namespace tavrune::hub
