#include "service/hub/owner_routes.h"

#include <memory>
#include <optional>
#include <utility>

#include "service/hub/answers.h"
#include "service/hub/owner_start.h"
#include "service/hub/owner_stop.h"

namespace tavrune::hub {

ParamsHandler<OwnerStartParams> ownerStartHandler(OwnerRouteDeps deps) {
  auto shared = std::make_shared<const OwnerRouteDeps>(std::move(deps));
  return [shared](OwnerStartParams params, Respond respond) {
    runBlockingTask<HttpResponse>(
        shared->post,
        [shared, params = std::move(params)] {
          const auto answer =
              decideOwnerStart(params, shared->slot, shared->services, shared->helperBootEpoch());
          return jsonAnswer(answer.body);
        },
        [shared, respond = std::move(respond)](std::optional<HttpResponse> answer) {
          if (!answer) {
            answer = jsonAnswer(
                ownerStartTaskFailed(shared->services.log, shared->helperBootEpoch()).body);
          }
          respond(*std::move(answer));
        });
  };
}

ParamsHandler<OwnerStopParams> ownerStopHandler(OwnerRouteDeps deps) {
  auto shared = std::make_shared<const OwnerRouteDeps>(std::move(deps));
  return [shared](OwnerStopParams params, Respond respond) {
    runBlockingTask<HttpResponse>(
        shared->post,
        [shared, params = std::move(params)] {
          return decideOwnerStop(params, shared->slot, shared->services, shared->helperBootEpoch());
        },
        [shared, respond = std::move(respond)](std::optional<HttpResponse> answer) {
          if (!answer)
            answer = ownerStopTaskFailed(shared->services.log, shared->helperBootEpoch());
          respond(*std::move(answer));
        });
  };
}

}  // namespace tavrune::hub
