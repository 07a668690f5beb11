// The parameter decoders alone: a request body decoded as StartParams, OwnerStartParams and
// OwnerStopParams.
//
// Properties: a decoder either yields a record or an error with a text (the rejection's detail);
// a record it yields comes back unchanged when it is written in either of the body's two forms,
// as an object with its members named and as an array in field order (the optional identity
// left off when absent), and decoded again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "platform/result.h"
#include "service/hub/request_body.h"
#include "service/owner/core_identity.h"

namespace tavrune::fuzzing {
namespace {

using nlohmann::json;

json identityArray(const owner::CoreIdentity& identity) {
  return json::array({identity.pid, identity.startTime, identity.canonicalPath});
}

json asObject(const hub::StartParams& p) {
  return {{"path", p.path}, {"arg", p.arg}};
}
json asArray(const hub::StartParams& p) {
  return json::array({p.path, p.arg});
}

json asObject(const hub::OwnerStartParams& p) {
  return {{"path", p.path},
          {"arg", p.arg},
          {"sessionId", p.sessionId},
          {"ownerPid", p.owner.pid},
          {"ownerStartTime", p.owner.startTime},
          {"ownerGeneration", p.ownerGeneration},
          {"expectedHelperBootEpoch", p.expectedHelperBootEpoch},
          {"staleCore", owner::coreIdentityJson(p.staleCore)}};
}
json asArray(const hub::OwnerStartParams& p) {
  json out = json::array({p.path, p.arg, p.sessionId, p.owner.pid, p.owner.startTime,
                          p.ownerGeneration, p.expectedHelperBootEpoch});
  if (p.staleCore) out.push_back(identityArray(*p.staleCore));
  return out;
}

json asObject(const hub::OwnerStopParams& p) {
  return {{"sessionId", p.sessionId},
          {"ownerPid", p.owner.pid},
          {"ownerStartTime", p.owner.startTime},
          {"ownerGeneration", p.ownerGeneration},
          {"expectedHelperBootEpoch", p.expectedHelperBootEpoch},
          {"core", owner::coreIdentityJson(p.core)}};
}
json asArray(const hub::OwnerStopParams& p) {
  json out = json::array(
      {p.sessionId, p.owner.pid, p.owner.startTime, p.ownerGeneration, p.expectedHelperBootEpoch});
  if (p.core) out.push_back(identityArray(*p.core));
  return out;
}

template <typename Params>
void checkDecoder(Result<Params> (*decode)(std::string_view), std::string_view body,
                  std::string_view record) {
  const Result<Params> decoded = decode(body);
  if (!decoded) {
    fuzzCheck(!decoded.error().fullText().empty(), "a refused body has a detail text", record);
    return;
  }
  for (const json& written : {asObject(decoded.value()), asArray(decoded.value())}) {
    const std::string text = written.dump();
    const Result<Params> again = decode(text);
    fuzzCheck(again.ok(), "a decoded record written out decodes again",
              std::string(record) + ": " + text + (again ? "" : " -> " + again.error().fullText()));
    fuzzCheck(again.value() == decoded.value(), "a decoded record survives being written out",
              std::string(record) + ": " + text);
  }
}

}  // namespace
}  // namespace tavrune::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrune;
  using namespace tavrune::fuzzing;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkDecoder<hub::StartParams>(hub::decodeStartParams, body, "StartParams");
  checkDecoder<hub::OwnerStartParams>(hub::decodeOwnerStartParams, body, "OwnerStartParams");
  checkDecoder<hub::OwnerStopParams>(hub::decodeOwnerStopParams, body, "OwnerStopParams");
  return 0;
}
