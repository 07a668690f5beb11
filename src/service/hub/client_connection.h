#pragma once
// One client connection as the server keeps it while it is open, shared with the work that
// answers its requests (which may outlive it): its endpoints, and the process that an owner
// route found holding its client side (requester_peer.h).
//
// Thread safety: every member may be called from any number of threads at once.

#include <mutex>
#include <optional>

#include "platform/connection_peer.h"
#include "service/owner/process_identity.h"

namespace tavrune::hub {

class ClientConnection {
 public:
  explicit ClientConnection(const platform::TcpConnection& endpoints) : endpoints_(endpoints) {}
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // The connection as the server's side sees it.
  [[nodiscard]] const platform::TcpConnection& endpoints() const { return endpoints_; }

  // Whether `owner` is the process last found holding the client's side of this connection.
  [[nodiscard]] bool foundHeldBy(owner::OwnerRef owner) const {
    const std::scoped_lock lock(mutex_);
    return holder_ == owner;
  }

  // Records that `owner` was found holding the client's side, in place of any earlier finding.
  void recordHolder(owner::OwnerRef owner) {
    const std::scoped_lock lock(mutex_);
    holder_ = owner;
  }

 private:
  const platform::TcpConnection endpoints_;
  mutable std::mutex mutex_;
  std::optional<owner::OwnerRef> holder_;
};

}  // namespace tavrune::hub
