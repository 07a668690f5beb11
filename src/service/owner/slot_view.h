#pragma once
// `SlotView`: the core slot as decision lines show it, and the session-id prefix rule.
//
// JSON forms (compact, keys in byte order):
//   empty:            {"state":"empty"}
//   ownerless child:  {"childPid":N,"state":"ownerlessChild"} (the child's id, also once ended)
//   owned:            {"corePid":N,"coreStartTime":N,"generation":N,"ownerPid":N,
//                      "ownerStartTime":N,"sessionPrefix":"...","state":"owned"}
//   not examined:     {"state":"notExamined"} (a decision that ended before it looked)
//
// `sessionPrefix`: the first 8 characters of a session id, counted in code points, or the whole
// id when it is shorter. Session ids appear in decision lines only in this form.
//
// Thread safety: plain values and pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tavrune::owner {

inline constexpr std::size_t kSessionPrefixCodePoints = 8;

[[nodiscard]] std::string sessionPrefix(std::string_view sessionId);

struct EmptySlotView {
  friend bool operator==(EmptySlotView, EmptySlotView) = default;
};
struct OwnerlessChildView {
  std::uint32_t childPid = 0;
  friend bool operator==(OwnerlessChildView, OwnerlessChildView) = default;
};
struct OwnedSlotView {
  std::uint32_t corePid = 0;
  std::uint64_t coreStartTime = 0;
  std::uint64_t generation = 0;
  std::uint32_t ownerPid = 0;
  std::uint64_t ownerStartTime = 0;
  std::string sessionPrefix;
  friend bool operator==(const OwnedSlotView&, const OwnedSlotView&) = default;
};
struct NotExaminedView {
  friend bool operator==(NotExaminedView, NotExaminedView) = default;
};
using SlotView = std::variant<EmptySlotView, OwnerlessChildView, OwnedSlotView, NotExaminedView>;

[[nodiscard]] nlohmann::json slotViewJson(const SlotView& view);

}  // namespace tavrune::owner
