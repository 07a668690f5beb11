#pragma once
// One client connection as the server keeps it while it is open, shared with the work that
// answers its requests (which may outlive it): its endpoints, and the process that an owner
// route found holding its client side (requester_peer.h), with that process as it was opened
// then (none when it could not be opened to be waited on).
//
// Thread safety: every member may be called from any number of threads at once. The process it
// hands out is used by the request being answered: a connection carries one request at a time.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/connection_peer.h"
#include "platform/processes.h"
#include "service/owner/process_identity.h"

namespace tavrune::hub {

class ClientConnection {
 public:
  explicit ClientConnection(const platform::TcpConnection& endpoints) : endpoints_(endpoints) {}
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // The connection as the server's side sees it.
  [[nodiscard]] const platform::TcpConnection& endpoints() const { return endpoints_; }

  // What the connection keeps of the process last found holding its client's side.
  struct Holder {
    owner::OwnerRef owner;
    std::shared_ptr<platform::Process> process;  // may be null
  };

  // The holder, when it is `owner`; nothing otherwise.
  [[nodiscard]] std::optional<Holder> heldBy(owner::OwnerRef owner) const {
    const std::scoped_lock lock(mutex_);
    if (!holder_ || holder_->owner != owner) return std::nullopt;
    return holder_;
  }

  // Records that `owner` was found holding the client's side, in place of any earlier finding.
  void recordHolder(owner::OwnerRef owner, std::shared_ptr<platform::Process> process) {
    const std::scoped_lock lock(mutex_);
    holder_ = Holder{owner, std::move(process)};
  }

 private:
  const platform::TcpConnection endpoints_;
  mutable std::mutex mutex_;
  std::optional<Holder> holder_;
};

}  // namespace tavrune::hub
