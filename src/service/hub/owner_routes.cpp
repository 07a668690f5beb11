#include "service/hub/owner_routes.h"

#include <memory>
#include <optional>
#include <utility>

#include "service/hub/answers.h"
#include "service/hub/owner_start.h"
#include "service/hub/owner_stop.h"

namespace tavrune::hub {
namespace {

// A route that runs `decide` as one blocking task per request and answers with its response, or
// with `failed` when the task ends without a result.
template <typename Params>
ConnectionParamsHandler<Params> ownerRoute(
    OwnerRouteDeps deps,
    HttpResponse (*decide)(const Params&, const OwnerRouteDeps&, std::uint64_t epoch,
                           const RequesterCheck&),
    HttpResponse (*failed)(const owner::LogWriter&, std::uint64_t epoch)) {
  auto shared = std::make_shared<const OwnerRouteDeps>(std::move(deps));
  return [shared, decide, failed](Params params, std::optional<platform::TcpConnection> connection,
                                  Respond respond) {
    runBlockingTask<HttpResponse>(
        shared->post,
        [shared, decide, params = std::move(params), connection] {
          const RequesterCheck fromRequester = connectionRequesterCheck(
              shared->peers, shared->services.processes, connection, shared->unknownPeer);
          return decide(params, *shared, shared->helperBootEpoch(), fromRequester);
        },
        [shared, failed, respond = std::move(respond)](std::optional<HttpResponse> answer) {
          if (!answer) answer = failed(shared->services.log, shared->helperBootEpoch());
          respond(*std::move(answer));
        });
  };
}

HttpResponse ownerStartAnswer(const OwnerStartParams& params, const OwnerRouteDeps& deps,
                              std::uint64_t epoch, const RequesterCheck& fromRequester) {
  return jsonAnswer(decideOwnerStart(params, deps.slot, deps.services, epoch, fromRequester).body);
}

HttpResponse ownerStartFailed(const owner::LogWriter& log, std::uint64_t epoch) {
  return jsonAnswer(ownerStartTaskFailed(log, epoch).body);
}

HttpResponse ownerStopAnswer(const OwnerStopParams& params, const OwnerRouteDeps& deps,
                             std::uint64_t epoch, const RequesterCheck& fromRequester) {
  return decideOwnerStop(params, deps.slot, deps.services, epoch, fromRequester);
}

}  // namespace

ConnectionParamsHandler<OwnerStartParams> ownerStartHandler(OwnerRouteDeps deps) {
  return ownerRoute<OwnerStartParams>(std::move(deps), ownerStartAnswer, ownerStartFailed);
}

ConnectionParamsHandler<OwnerStopParams> ownerStopHandler(OwnerRouteDeps deps) {
  return ownerRoute<OwnerStopParams>(std::move(deps), ownerStopAnswer, ownerStopTaskFailed);
}

}  // namespace tavrune::hub
