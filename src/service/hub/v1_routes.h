#pragma once
// POST /start and POST /stop: the routes that start and stop the core without an owner.
//
// /start admits the executable (owner::admitExecutable: held open from before its digest, so that
// what is started is the file that was hashed; hashed within 5 s by the digest service). It
// answers, each with status 200 and a text body:
//  - a path that is not the machine's own, or a file that lies where others than the trusted
//    accounts can change it: owner::untrustedLocationText naming the path as given or the folder,
//    also written as a line; the file is never opened;
//  - a digest other than the admitted one: `digestMismatchText` (with an empty digest for a file
//    that could not be read, or not in time);
//  - a live owner's core running (the owner guard): `kOwnerGuardRefusalText`, after a refusal line;
//  - otherwise, under one hold of the core slot lock, a core already running is ended and waited
//    for, the owner record dropped and the new core started with its standard error mirrored into
//    the log: an empty body, or the launch's error text, also written as a line.
// /stop does the same without admitting or starting anything.
//
// Thread safety: any number of requests at once; the slot lock serialises them. Both run their
// whole work on the calling thread: the hashing, the wait for the slot lock, the unbounded wait
// for an ended core and the process creation.
//
// Misuse: running /start and /stop on one pool. The service gives each a thread pool of its own
// (routes.h), so that no number of hashing /start requests keeps a /stop waiting for a thread;
// /stop waits only for the slot lock, which a /start takes only once its digest is the admitted
// one.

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
