#include "service/hub/json_body.h"

#include <vector>

namespace tavrune::hub {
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
    if (bound.tooDeep()) return Error{0, std::string(kTooDeepText), {}};
    json value = json::parse(text, noteRepeats, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    return JsonBody(std::move(value), std::move(repeated));
  } catch (const json::exception& e) {
    return Error{0, readerMessage(e), {}};
  }
}

bool JsonBody::repeated(const json& object, std::string_view name) const {
  const auto* members = object.get_ptr<const json::object_t*>();
  if (members == nullptr) return false;
  const auto it = repeated_.find(members);
  return it != repeated_.end() && it->second.contains(name);
}

}  // namespace tavrune::hub
