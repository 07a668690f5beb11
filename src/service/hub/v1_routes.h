#pragma once
// POST /start and POST /stop: the routes that start and stop the core without an owner.
//
// /start hashes the executable from a handle held since before the digest (so that what is
// started is the file that was hashed; the digest comes from the digest service within 5 s, as
// owner::admitExecutable says, and a file not hashed by then is answered as one that could not
// be read: the mismatch text with an empty digest), refuses unopened a path that is not the
// machine's own or a file that lies where others than the trusted accounts can change it
// (owner::untrustedLocationText naming the path as given or the folder, also written as a line),
// refuses a digest other than the admitted one, and then, under one hold of the core slot lock:
// refuses while a live owner's core runs (the owner guard), ends a core already running and waits
// for its end, drops the owner record and starts the new core with its standard error mirrored into
// the log. /stop does the same without starting anything. Both answer 200 with a text body, empty
// on success.
//
// Both run their whole work on the calling thread: the hashing, the wait for the slot lock, the
// unbounded wait for an ended core and the process creation. The service runs /start and /stop
// on thread pools of their own (routes.h), so that no number of hashing /start requests keeps a
// /stop waiting for a thread; /stop waits only for the slot lock, which a /start takes only
// once its digest is the admitted one.
//
// Thread safety: any number of requests at once; the slot lock serialises them.

#include <string>
#include <string_view>

#include "service/hub/http_message.h"
#include "service/hub/request_body.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"

namespace tavrune::hub {

inline constexpr std::string_view kOwnerGuardRefusalText =
    "helper: core slot is owned by another instance (W4-B owner protocol); refusing v1 request";

// "The SHA256 hash of the program requesting execution is: {actual}. ..."
[[nodiscard]] std::string digestMismatchText(std::string_view actual, std::string_view admitted);

class V1Routes {
 public:
  V1Routes(owner::CoreSlot& slot, const owner::CoreServices& services)
      : slot_(slot), services_(services) {}

  [[nodiscard]] HttpResponse start(const StartParams& params);
  [[nodiscard]] HttpResponse stop();

 private:
  owner::CoreSlot& slot_;
  const owner::CoreServices& services_;
};

}  // namespace tavrune::hub
