#include "service/hub/v1_routes.h"

#include <optional>
#include <variant>

#include "service/hub/answers.h"
#include "service/owner/core_launch.h"

namespace tavrune::hub {
namespace {

// The owner guard: the refusal line to write when the request must give way, nothing to pass.
std::optional<std::string> ownerGuard(owner::CoreSlot::Hold& hold, std::string_view route) {
  const auto& owner = hold.owner();
  if (!owner) return std::nullopt;
  const std::string refusal = "[ipc-out] [w4b] v1 " + std::string(route) +
                              " refused: slot owned by session " + owner->sessionId + " (pid " +
                              std::to_string(owner->process.pid) + ")";
  const auto liveness = hold.ownerLiveness();
  const auto status = hold.tryWaitChild();
  if (!status) return std::nullopt;  // no child
  if (liveness == owner::ProcessLiveness::Gone) return std::nullopt;
  // A failed poll is not taken as an exit, so it ends in the refusal.
  if (status->ok() && std::holds_alternative<platform::ProcessExited>(status->value())) {
    return std::nullopt;
  }
  return refusal;
}

}  // namespace

std::string digestMismatchText(std::string_view actual, std::string_view admitted) {
  return "The SHA256 hash of the program requesting execution is: " + std::string(actual) +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         std::string(admitted) + ".";
}

HttpResponse V1Routes::start(const StartParams& params) {
  auto admission = owner::admitExecutable(services_.processes, services_.digests, params.path,
                                          services_.admittedDigest);
  if (auto* refused = std::get_if<owner::RefusedExecutable>(&admission)) {
    return textAnswer(digestMismatchText(refused->actualDigest, services_.admittedDigest));
  }
  if (auto* untrusted = std::get_if<owner::UntrustedExecutable>(&admission)) {
    std::string text = owner::untrustedLocationText(untrusted->folder);
    services_.log(text);
    return textAnswer(std::move(text));
  }
  auto& admitted = std::get<owner::AdmittedExecutable>(admission);

  std::optional<std::string> failure;
  {
    owner::CoreSlot::Hold hold = slot_.lock();
    if (auto refusal = ownerGuard(hold, "/start")) {
      services_.log(*refusal);
      return textAnswer(std::string(kOwnerGuardRefusalText));
    }
    hold.reapChild();
    hold.clearOwner();
    auto child = owner::launchCore(services_, *admitted.executable, params.path, params.arg);
    if (child) {
      hold.installChild(std::move(child).value());
    } else {
      failure = child.error().text;
    }
  }
  if (failure) {
    services_.log(*failure);
    return textAnswer(*failure);
  }
  return textAnswer("");
}

HttpResponse V1Routes::stop() {
  owner::CoreSlot::Hold hold = slot_.lock();
  if (auto refusal = ownerGuard(hold, "/stop")) {
    services_.log(*refusal);
    return textAnswer(std::string(kOwnerGuardRefusalText));
  }
  // The guard also passes when there is no child, so stopping an empty slot gives the same empty
  // answer.
  hold.reapChild();
  hold.clearOwner();
  return textAnswer("");
}

}  // namespace tavrune::hub
