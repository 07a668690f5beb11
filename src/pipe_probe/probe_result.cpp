#include "pipe_probe/probe_result.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace tavrune::pipe_probe {
namespace {

nlohmann::ordered_json textOrNull(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void recordFailure(PipeProbeResult& result, std::string_view layer, std::string text) {
  // The layer alone marks a recorded failure, so layer and text are set as a pair or not at all.
  if (result.errorLayer) return;
  result.errorLayer = std::string(layer);
  result.error = std::move(text);
}

PipeProbeResult busyResult() {
  PipeProbeResult result;
  recordFailure(result, kLayerBusy, std::string(kBusyText));
  return result;
}

PipeProbeResult joinFailedResult() {
  PipeProbeResult result;
  recordFailure(result, kLayerJoin, std::string(kJoinText));
  return result;
}

std::optional<std::string> pipeProbeJson(const PipeProbeResult& result) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["ok"] = result.ok;
  object["listener_ok"] = result.listenerOk;
  object["client_connect_ok"] = result.clientConnectOk;
  object["roundtrip_ok"] = result.roundtripOk;
  object["timed_out"] = result.timedOut;
  object["error_layer"] = textOrNull(result.errorLayer);
  object["error"] = textOrNull(result.error);
  object["pipe_name"] = result.pipeName;
  try {
    return object.dump();  // strict: invalid UTF-8 throws
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string pipeProbeJsonOrFallback(const PipeProbeResult& result) {
  auto text = pipeProbeJson(result);
  return text ? std::move(*text) : std::string(kSerializeFailedJson);
}

}  // namespace tavrune::pipe_probe
