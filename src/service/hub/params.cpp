/*
 * Turns a JSON body into a typed record in three steps: parse the text, match the value to the
 * record's field list, convert each field. One template runs the steps for the three records, each
 * giving its own shape and conversion lambda. The lambdas address fields by position, so indexes,
 * name arrays and required counts must change together.
 */
#include "service/hub/params.h"

#include <array>
#include <initializer_list>

#include "service/hub/json_body.h"
#include "service/hub/record_fields.h"

namespace tavrune::hub {
namespace {

// A name's position is both its place in the array form and the index its lambda passes to
// RecordFields.
constexpr std::array<std::string_view, 2> kStartFields = {"path", "arg"};
constexpr std::array<std::string_view, 8> kOwnerStartFields = {"path",
                                                               "arg",
                                                               "sessionId",
                                                               "ownerPid",
                                                               "ownerStartTime",
                                                               "ownerGeneration",
                                                               "expectedHelperBootEpoch",
                                                               "staleCore"};
constexpr std::array<std::string_view, 6> kOwnerStopFields = {
    "sessionId", "ownerPid", "ownerStartTime", "ownerGeneration", "expectedHelperBootEpoch",
    "core"};

// The last number counts the required fields, which come first. With 7 of 8 required, index 7
// (staleCore) may be left off, so an optional field has to stay at the end.
const RecordShape kStartShape{"StartParams", kStartFields, 2};
const RecordShape kOwnerStartShape{"OwnerStartParams", kOwnerStartFields, 7};
const RecordShape kOwnerStopShape{"OwnerStopParams", kOwnerStopFields, 5};

// The first failure in field order, if any. Every conversion has run by the time this is called;
// only the first failure is reported.
Status firstFailure(std::initializer_list<Status> results) {
  for (const Status& result : results) {
    if (!result.ok()) return result.error();
  }
  return {};
}

// Parses `body` and reads it as a record of `shape`, then lets `fill` convert the fields.
template <typename Params, typename Fill>
Result<Params> decode(std::string_view body, const RecordShape& shape, Fill fill) {
  // Has to outlive the fields read from it, which point into the parsed document.
  auto document = JsonBody::parse(body);
  if (!document) return document.error();
  auto fields = RecordFields::read(*document, shape);
  if (!fields) return fields.error();
  Params params;
  // On failure params may be partly filled; it is dropped and only the error goes out.
  if (Status status = fill(*fields, params); !status) return status.error();
  return params;
}

}  // namespace

Result<StartParams> decodeStartParams(std::string_view body) {
  return decode<StartParams>(body, kStartShape, [](const RecordFields& f, StartParams& p) {
    return firstFailure({f.text(0, p.path), f.text(1, p.arg)});
  });
}

Result<OwnerStartParams> decodeOwnerStartParams(std::string_view body) {
  return decode<OwnerStartParams>(
      body, kOwnerStartShape, [](const RecordFields& f, OwnerStartParams& p) {
        // If both ownerPid and ownerStartTime are bad, the error names ownerPid, because it is
        // listed first.
        return firstFailure({f.text(0, p.path), f.text(1, p.arg), f.text(2, p.sessionId),
                             f.u32(3, p.ownerPid), f.u64(4, p.ownerStartTime),
                             f.u64(5, p.ownerGeneration), f.u64(6, p.expectedHelperBootEpoch),
                             f.coreIdentity(7, p.staleCore)});
      });
}

Result<OwnerStopParams> decodeOwnerStopParams(std::string_view body) {
  return decode<OwnerStopParams>(
      body, kOwnerStopShape, [](const RecordFields& f, OwnerStopParams& p) {
        return firstFailure({f.text(0, p.sessionId), f.u32(1, p.ownerPid),
                             f.u64(2, p.ownerStartTime), f.u64(3, p.ownerGeneration),
                             f.u64(4, p.expectedHelperBootEpoch), f.coreIdentity(5, p.core)});
      });
}

}  // namespace tavrune::hub
