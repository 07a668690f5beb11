/*
 * Turns an owner decision function into a route handler. The request's parameters and connection
 * move into a task posted for blocking work, and a completion step then sends the answer. Both
 * routes share one template and differ only in the parameter type, the decision function and the
 * failure function.
 */
#include "service/hub/owner_routes.h"

#include <memory>
#include <optional>
#include <utility>

#include "service/hub/answers.h"
#include "service/hub/owner_start.h"
#include "service/hub/owner_stop.h"

namespace tavrune::hub {
namespace {

// A route that runs `decide` as one blocking task per request and answers with the JSON body it
// returns, or with `failed`'s when the task ends without a result.
template <typename Params>
ConnectionParamsHandler<Params> ownerRoute(
    OwnerRouteDeps deps,
    nlohmann::json (*decide)(const Params&, owner::CoreSlot&, const owner::CoreServices&,
                             std::uint64_t epoch, const RequesterCheck&),
    nlohmann::json (*failed)(const owner::LogWriter&, std::uint64_t epoch)) {
  // One copy of the dependencies is shared by the handler and its tasks, so a running task still
  // has them if the handler is destroyed. The slot, services and peers inside are references,
  // which this does not keep alive.
  auto shared = std::make_shared<const OwnerRouteDeps>(std::move(deps));
  return [shared, decide, failed](Params params, std::shared_ptr<ClientConnection> connection,
                                  Respond respond) {
    runBlockingTask<HttpResponse>(
        shared->post,
        [shared, decide, params = std::move(params), connection = std::move(connection)] {
          const RequesterCheck fromRequester = connectionRequesterCheck(
              shared->peers, shared->services.processes, connection, shared->unknownPeer);
          return jsonAnswer(decide(params, shared->slot, shared->services,
                                   shared->helperBootEpoch(), fromRequester));
        },
        [shared, failed, respond = std::move(respond)](std::optional<HttpResponse> answer) {
          // Empty when the task ended without a result; the failure function then logs its line
          // and supplies the body, so the respond call below has an answer either way.
          if (!answer) answer = jsonAnswer(failed(shared->services.log, shared->helperBootEpoch()));
          respond(*std::move(answer));
        });
  };
}

}  // namespace

ConnectionParamsHandler<OwnerStartParams> ownerStartHandler(OwnerRouteDeps deps) {
  return ownerRoute<OwnerStartParams>(std::move(deps), decideOwnerStart, ownerStartTaskFailed);
}

ConnectionParamsHandler<OwnerStopParams> ownerStopHandler(OwnerRouteDeps deps) {
  return ownerRoute<OwnerStopParams>(std::move(deps), decideOwnerStop, ownerStopTaskFailed);
}

}  // namespace tavrune::hub
