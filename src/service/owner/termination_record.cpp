/*
 * Turns the outcome of one termination attempt into JSON, and turns platform errors and durations
 * into the fields such a record stores. Each variant is rendered by a visitor with one overload
 * per alternative, so an alternative added without an overload here fails to compile. The visitors
 * share two builders, one for bare kinds and one for kinds that carry a failure.
 */
#include "service/owner/termination_record.h"

#include <limits>

#include "platform/clock.h"

namespace tavrune::owner {
namespace {

using nlohmann::json;

json failureJson(std::string_view kind, const PlatformFailure& failure) {
  json out = json::object();
  out["kind"] = kind;
  out["message"] = failure.message;
  // A missing code is written as null, not left out, so readers find the same three keys in each
  // failure.
  out["osCode"] = failure.osCode ? json(*failure.osCode) : json(nullptr);
  return out;
}

json kindJson(std::string_view kind) {
  json out = json::object();
  out["kind"] = kind;
  return out;
}

struct KillCallJson {
  json operator()(const NotAttemptedBudget&) const { return kindJson("notAttemptedBudget"); }
  json operator()(const Accepted&) const { return kindJson("accepted"); }
  json operator()(const KillError& e) const { return failureJson("error", e.failure); }
};

struct TerminalJson {
  json operator()(const NotObserved&) const { return kindJson("notObserved"); }
  json operator()(const ConfirmedExit&) const { return kindJson("confirmedExit"); }
  json operator()(const WaitTimeout&) const { return kindJson("waitTimeout"); }
  json operator()(const TryWaitError& e) const { return failureJson("tryWaitError", e.failure); }
};

}  // namespace

PlatformFailure platformFailure(const Error& error) {
  std::optional<std::int32_t> code;
  // Windows error codes are DWORDs; they are kept as the signed 32-bit value of the same bits.
  if (error.code != 0 && error.code >= std::numeric_limits<std::int32_t>::min() &&
      error.code <= std::numeric_limits<std::uint32_t>::max()) {
    // The step through uint32_t keeps the bit pattern: 2147942405 (0x80070005) becomes
    // -2147024891, while -5 stays -5. A zero code, or one outside the tested range, leaves the
    // optional empty.
    code = static_cast<std::int32_t>(static_cast<std::uint32_t>(error.code));
  }
  return PlatformFailure{code, error.fullText()};
}

std::uint64_t budgetMillis(std::chrono::nanoseconds budget) {
  return platform::wholeMillis(budget);
}

json terminationRecordJson(const TerminationRecord& record) {
  json out = json::object();
  out["effectiveBudget"] = record.effectiveBudget;
  out["killCall"] = std::visit(KillCallJson{}, record.killCall);
  out["terminal"] = std::visit(TerminalJson{}, record.terminal);
  return out;
}

json terminationRecordJson(const std::optional<TerminationRecord>& record) {
  // The dereference selects the overload for a plain record, so this one does not call itself.
  return record ? terminationRecordJson(*record) : json(nullptr);
}

}  // namespace tavrune::owner
