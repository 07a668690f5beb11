#include "service/hub/request_body.h"

#include <array>
#include <initializer_list>
#include <limits>
#include <vector>

#include "service/owner/json_values.h"

namespace tavrune::hub {

// ---- The parameter records -------------------------------------------------------------------

namespace {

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

const RecordShape kStartShape{"StartParams", kStartFields, 2};
const RecordShape kOwnerStartShape{"OwnerStartParams", kOwnerStartFields, 7};
const RecordShape kOwnerStopShape{"OwnerStopParams", kOwnerStopFields, 5};

// The first failure in field order, if any. Every conversion has run by the time this is called;
// only the first failure is reported.
Status firstFailure(std::initializer_list<Status> results) {
  for (const Status& result : results) {
    TAVRUNE_TRY(result);
  }
  return {};
}

// Parses `body` and reads it as a record of `shape`, then lets `fill` convert the fields.
template <typename Params, typename Fill>
Result<Params> decode(std::string_view body, const RecordShape& shape, Fill fill) {
  TAVRUNE_ASSIGN_OR_RETURN(const JsonBody document, JsonBody::parse(body));
  TAVRUNE_ASSIGN_OR_RETURN(const RecordFields fields, RecordFields::read(document, shape));
  Params params;
  TAVRUNE_TRY(fill(fields, params));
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
        return firstFailure({f.text(0, p.path), f.text(1, p.arg), f.text(2, p.sessionId),
                             f.u32(3, p.owner.pid), f.u64(4, p.owner.startTime),
                             f.u64(5, p.ownerGeneration), f.u64(6, p.expectedHelperBootEpoch),
                             f.coreIdentity(7, p.staleCore)});
      });
}

Result<OwnerStopParams> decodeOwnerStopParams(std::string_view body) {
  return decode<OwnerStopParams>(
      body, kOwnerStopShape, [](const RecordFields& f, OwnerStopParams& p) {
        return firstFailure({f.text(0, p.sessionId), f.u32(1, p.owner.pid),
                             f.u64(2, p.owner.startTime), f.u64(3, p.ownerGeneration),
                             f.u64(4, p.expectedHelperBootEpoch), f.coreIdentity(5, p.core)});
      });
}

// ---- The JSON body ---------------------------------------------------------------------------

namespace {

using nlohmann::json;

// nlohmann's messages begin with "[json.exception.parse_error.101] parse error at line 1, column
// 12: ..."; the bracketed tag says nothing to a client.
std::string readerMessage(const json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// Reads a text without building anything and stops at the first array or object that opens
// deeper than `kMaxJsonDepth`. Any other problem of the text is left to the document's parse,
// which describes it.
class NestingBound final : public json::json_sax_t {
 public:
  [[nodiscard]] bool tooDeep() const { return tooDeep_; }

  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool key(string_t& /*name*/) override { return true; }
  bool start_object(std::size_t /*elements*/) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

 private:
  bool open() {
    tooDeep_ = ++depth_ > kMaxJsonDepth;
    return !tooDeep_;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

Result<JsonBody> JsonBody::parse(std::string_view text) {
  struct OpenObject {
    std::set<std::string, std::less<>> seen;
    std::set<std::string, std::less<>> repeated;
  };
  std::vector<OpenObject> open;
  RepeatedMembers repeated;

  const json::parser_callback_t noteRepeats = [&](int /*depth*/, json::parse_event_t event,
                                                  json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::key: {
        auto& top = open.back();
        std::string name = parsed.get<std::string>();
        if (!top.seen.insert(name).second) top.repeated.insert(std::move(name));
        break;
      }
      case json::parse_event_t::object_end:
        if (!open.back().repeated.empty()) {
          repeated[parsed.get_ptr<json::object_t*>()] = std::move(open.back().repeated);
        }
        open.pop_back();
        break;
      default:
        break;
    }
    return true;
  };

  try {
    NestingBound bound;
    (void)json::sax_parse(text, &bound, json::input_format_t::json, /*strict=*/true,
                          /*ignore_comments=*/false);
    if (bound.tooDeep()) return plainError(kTooDeepText);
    json value = json::parse(text, noteRepeats, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    return JsonBody(std::move(value), std::move(repeated));
  } catch (const json::exception& e) {
    return plainError(readerMessage(e));
  }
}

bool JsonBody::repeated(const json& object, std::string_view name) const {
  const auto* members = object.get_ptr<const json::object_t*>();
  if (members == nullptr) return false;
  const auto it = repeated_.find(members);
  return it != repeated_.end() && it->second.contains(name);
}

// ---- The record forms -------------------------------------------------------------------------

namespace {

std::string expectedLength(const RecordShape& shape) {
  std::string text = std::to_string(shape.required);
  if (shape.fields.size() != shape.required) text += " to " + std::to_string(shape.fields.size());
  return text;
}

}  // namespace

Result<RecordFields> RecordFields::read(const JsonBody& body, const RecordShape& shape) {
  const json& value = body.value();
  std::vector<const json*> values(shape.fields.size(), nullptr);
  if (value.is_array()) {
    if (value.size() < shape.required || value.size() > shape.fields.size()) {
      return plainError("invalid length " + std::to_string(value.size()) +
                        ", expected an array of " + expectedLength(shape) + " elements for " +
                        std::string(shape.name));
    }
    for (std::size_t i = 0; i < value.size(); ++i)
      values[i] = &value[i];
    return RecordFields(body, shape, std::move(values));
  }
  if (!value.is_object()) {
    return plainError("invalid type: expected " + std::string(shape.name) +
                      " as an object or an array, found " + owner::describeJsonValue(value));
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const std::string name(shape.fields[i]);
    if (body.repeated(value, name)) return plainError("duplicate field `" + name + "`");
    const auto it = value.find(name);
    if (it != value.end()) {
      values[i] = &*it;
    } else if (i < shape.required) {
      return plainError("missing field `" + name + "`");
    }
  }
  return RecordFields(body, shape, std::move(values));
}

std::string RecordFields::fieldName(std::size_t index) const {
  return std::string(shape_->fields[index]);
}

Status RecordFields::text(std::size_t index, std::string& out) const {
  const json* value = values_[index];
  if (value == nullptr) return plainError("missing field `" + fieldName(index) + "`");
  TAVRUNE_ASSIGN_OR_RETURN(out, owner::readTextField(*value, shape_->fields[index]));
  return {};
}

Result<std::uint64_t> RecordFields::unsignedField(std::size_t index, std::uint64_t max,
                                                  std::string_view expected) const {
  const json* value = values_[index];
  if (value == nullptr) return plainError("missing field `" + fieldName(index) + "`");
  return owner::readUnsignedField(*value, max, expected, shape_->fields[index]);
}

Status RecordFields::u32(std::size_t index, std::uint32_t& out) const {
  TAVRUNE_ASSIGN_OR_RETURN(
      const std::uint64_t value,
      unsignedField(index, std::numeric_limits<std::uint32_t>::max(), owner::kExpectedU32));
  out = static_cast<std::uint32_t>(value);
  return {};
}

Status RecordFields::u64(std::size_t index, std::uint64_t& out) const {
  TAVRUNE_ASSIGN_OR_RETURN(
      out, unsignedField(index, std::numeric_limits<std::uint64_t>::max(), owner::kExpectedU64));
  return {};
}

Status RecordFields::coreIdentity(std::size_t index,
                                  std::optional<owner::CoreIdentity>& out) const {
  const json* value = values_[index];
  if (value == nullptr) {
    out.reset();
    return {};
  }
  auto identity = owner::optionalCoreIdentityFromJson(
      *value,
      [this](const json& object, std::string_view name) { return body_->repeated(object, name); });
  if (!identity) {
    return plainError("invalid value for field `" + fieldName(index) +
                      "`: " + identity.error().text);
  }
  out = std::move(identity).value();
  return {};
}

}  // namespace tavrune::hub
