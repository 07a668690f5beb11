#pragma once
// Whether an owner request comes from the process it names.
//
// owner-start and owner-stop name the asking process by ownerPid and ownerStartTime. Any local
// process can read another's id and start time, so the name alone proves nothing: a request
// speaks for that process only when the process at the other end of its connection
// (platform/connection_peer.h) has that id and, opened by that id now, that start time (so that a
// process that got the id of an ended owner does not pass).
//
// A peer that cannot be named (no connection, or the platform cannot find its process) is
// refused, unless the build accepts an unknown peer (`kBuildUnknownPeer`): a test build for
// Wine, where every TCP row is listed with owner 0. The product configure refuses that setting.
//
// Once a process has been found holding a connection, it is remembered with the connection
// (client_connection.h), opened to be waited on: later requests on the same connection that name
// the same process are not looked up again, and pass while that opened process has not ended (an
// open process is that process: its id and start time need not be read again). Where it could
// not be opened to be waited on, or the wait fails, its start time is read again by its id, as
// at the first look. Only that process, or one it gave the socket to, can send on the
// connection, as when it was found; a request that names another process is looked up.
//
// The check proves which process holds the connection, not what that process is: any process
// can still speak as itself.
//
// Thread safety: a `RequesterCheck` may be called from any thread; what it refers to must outlive
// it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/connection_peer.h"
#include "platform/processes.h"
#include "service/hub/client_connection.h"
#include "service/owner/process_identity.h"

namespace tavrune::hub {

// The reason an owner route gives when the check fails.
inline constexpr std::string_view kRequesterNotPeer = "requesterNotPeer";

enum class UnknownPeer { Refuse, Accept };

// What this build does with a peer that cannot be named.
[[nodiscard]] UnknownPeer buildUnknownPeer();

// True when the request may speak for the process `owner`. Looks only when called.
using RequesterCheck = std::function<bool(owner::OwnerRef owner)>;

// The check for a request that came on `connection` (null: not on a connection the server
// keeps, whose peer cannot be named).
[[nodiscard]] RequesterCheck connectionRequesterCheck(const platform::ConnectionPeers& peers,
                                                      platform::ProcessServices& processes,
                                                      std::shared_ptr<ClientConnection> connection,
                                                      UnknownPeer unknown);

}  // namespace tavrune::hub
