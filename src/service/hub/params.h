#pragma once
// The parameter records of the JSON body routes and their decoders.
//
// Each decoder parses a whole request body (JSON rules in json_body.h, object and array forms in
// record_fields.h) and yields the record, or an error whose text names the problem; the routing
// layer turns that text into "Request body deserialize error: {text}".
//
// Field order (the order of the array form):
//   StartParams:      path, arg
//   OwnerStartParams: path, arg, sessionId, ownerPid, ownerStartTime, ownerGeneration,
//                     expectedHelperBootEpoch, staleCore (optional, may be null or left off)
//   OwnerStopParams:  sessionId, ownerPid, ownerStartTime, ownerGeneration,
//                     expectedHelperBootEpoch, core (optional, may be null or left off)
//
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "service/owner/core_identity.h"

namespace tavrune::hub {

// Body of POST /start.
struct StartParams {
  std::string path;  // the executable to start, used as given
  std::string arg;   // the core's single argument

  friend bool operator==(const StartParams&, const StartParams&) = default;
};

// Body of POST /owner-start.
struct OwnerStartParams {
  std::string path;
  std::string arg;
  std::string sessionId;
  std::uint32_t ownerPid = 0;
  std::uint64_t ownerStartTime = 0;
  std::uint64_t ownerGeneration = 0;
  std::uint64_t expectedHelperBootEpoch = 0;
  std::optional<owner::CoreIdentity> staleCore;  // a core to remove before starting

  friend bool operator==(const OwnerStartParams&, const OwnerStartParams&) = default;
};

// Body of POST /owner-stop.
struct OwnerStopParams {
  std::string sessionId;
  std::uint32_t ownerPid = 0;
  std::uint64_t ownerStartTime = 0;
  std::uint64_t ownerGeneration = 0;
  std::uint64_t expectedHelperBootEpoch = 0;
  std::optional<owner::CoreIdentity> core;  // a core to reclaim by identity

  friend bool operator==(const OwnerStopParams&, const OwnerStopParams&) = default;
};

[[nodiscard]] Result<StartParams> decodeStartParams(std::string_view body);
[[nodiscard]] Result<OwnerStartParams> decodeOwnerStartParams(std::string_view body);
[[nodiscard]] Result<OwnerStopParams> decodeOwnerStopParams(std::string_view body);

}  // namespace tavrune::hub
