/*
 * Turns a slot view into JSON by visiting the variant with one overload for each alternative, each
 * starting from an object that holds the state name. There is no catch-all overload, so a new
 * alternative in `SlotView` does not compile until it gets one here.
 */
#include "service/owner/slot_view.h"

#include "service/owner/utf8_text.h"

namespace tavrune::owner {
namespace {

using nlohmann::json;

json stateOnly(std::string_view state) {
  json out = json::object();
  out["state"] = state;
  return out;
}

struct ViewJson {
  json operator()(const EmptySlotView&) const { return stateOnly("empty"); }
  json operator()(const NotExaminedView&) const { return stateOnly("notExamined"); }
  json operator()(const OwnerlessChildView& v) const {
    json out = stateOnly("ownerlessChild");
    out["childPid"] = v.childPid;
    return out;
  }
  json operator()(const OwnedSlotView& v) const {
    json out = stateOnly("owned");
    out["corePid"] = v.corePid;
    out["coreStartTime"] = v.coreStartTime;
    out["generation"] = v.generation;
    out["ownerPid"] = v.ownerPid;
    out["ownerStartTime"] = v.ownerStartTime;
    // Written as stored: whoever fills the view must already have shortened the id.
    out["sessionPrefix"] = v.sessionPrefix;
    return out;
  }
};

}  // namespace

std::string sessionPrefix(std::string_view sessionId) {
  return std::string(firstCodePoints(sessionId, kSessionPrefixCodePoints));
}

json slotViewJson(const SlotView& view) {
  return std::visit(ViewJson{}, view);
}

}  // namespace tavrune::owner
