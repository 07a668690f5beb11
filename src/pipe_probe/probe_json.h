#pragma once
// The pipe probe's result as JSON: one compact object whose members keep this fixed order (not
// the sorted order of the service's other JSON):
//   "ok", "listener_ok", "client_connect_ok", "roundtrip_ok", "timed_out", "error_layer",
//   "error", "pipe_name"
// "error_layer" and "error" are null when no failure was recorded.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "pipe_probe/probe_result.h"

namespace tavrune::pipe_probe {

// Written in place of the result when its JSON cannot be produced.
inline constexpr std::string_view kSerializeFailedJson = R"({"error":"probe serialize failed"})";

// The JSON text, or nothing when a text of the result is not valid UTF-8.
[[nodiscard]] std::optional<std::string> pipeProbeJson(const PipeProbeResult& result);

// The JSON text, or kSerializeFailedJson.
[[nodiscard]] std::string pipeProbeJsonOrFallback(const PipeProbeResult& result);

}  // namespace tavrune::pipe_probe
