// The marker file's reader, parseRawMarker, over any bytes.
//
// Properties: a marker that reads is written back as an object of its known keys (absent ones
// left out) and as the six-value array, and both read back as the same marker.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "watchdog/marker_files.h"

namespace {

using nlohmann::json;

template <typename T>
json valueOr(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrune;
  using namespace tavrune::fuzzing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto marker = watchdog::parseRawMarker(text);
  if (!marker) return 0;
  json object = json::object();
  if (marker->schemaVersion) object["schema_version"] = *marker->schemaVersion;
  if (marker->host) object["host"] = *marker->host;
  if (marker->port) object["port"] = *marker->port;
  if (marker->proxyServer) object["proxy_server"] = *marker->proxyServer;
  if (marker->setAt) object["set_at"] = *marker->setAt;
  if (marker->pid) object["pid"] = *marker->pid;
  const json array =
      json::array({valueOr(marker->schemaVersion), valueOr(marker->host), valueOr(marker->port),
                   valueOr(marker->proxyServer), valueOr(marker->setAt), valueOr(marker->pid)});
  for (const json& written : {object, array}) {
    const std::string again = written.dump();
    const auto reread = watchdog::parseRawMarker(again);
    fuzzCheck(reread && *reread == *marker, "a marker written back reads the same", again);
  }
  return 0;
}
