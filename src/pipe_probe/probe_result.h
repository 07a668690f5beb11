#pragma once
// The pipe probe's answer and its JSON.
//
// `PipeProbeResult` tells which layer of the named-pipe machinery worked, which failed first and
// why, and whether the requester's budget ran out. Only the first failure counts:
// `recordFailure` on a result whose layer is already set changes nothing. "ok" and
// "roundtrip_ok" are set together, only after the echoed frame compared equal.
//
// Its JSON is one compact object whose members keep this fixed order (not the sorted order of
// the service's other JSON):
//   "ok", "listener_ok", "client_connect_ok", "roundtrip_ok", "timed_out", "error_layer",
//   "error", "pipe_name"
// "error_layer" and "error" are null when no failure was recorded. A text that is not valid
// UTF-8 has no JSON: `pipeProbeJson` then gives nothing, `pipeProbeJsonOrFallback` gives
// kSerializeFailedJson.
//
//   PipeProbeResult result;
//   recordFailure(result, kLayerConnect, "client connect error: x");
//   recordFailure(result, kLayerTimeout, "probe exceeded 1500ms budget");  // changes nothing
//   response.body = pipeProbeJsonOrFallback(result);  // ..."error_layer":"connect",...
//
// Thread safety: plain values and pure functions; a result is guarded by whoever shares it.

#include <optional>
#include <string>
#include <string_view>

namespace tavrune::pipe_probe {

// Layers of "error_layer".
inline constexpr std::string_view kLayerBusy = "busy";
inline constexpr std::string_view kLayerName = "name";
inline constexpr std::string_view kLayerListener = "listener";
inline constexpr std::string_view kLayerConnect = "connect";
inline constexpr std::string_view kLayerRoundtrip = "roundtrip";
inline constexpr std::string_view kLayerTimeout = "timeout";
inline constexpr std::string_view kLayerJoin = "join";

// Texts of "error"; the prefixes are followed by the system or I/O error text.
inline constexpr std::string_view kBusyText = "another pipe probe is still running";
inline constexpr std::string_view kServerNamePrefix = "ns name error: ";
inline constexpr std::string_view kListenerCreatePrefix = "listener create error: ";
inline constexpr std::string_view kNonBlockingPrefix = "set_nonblocking error: ";
inline constexpr std::string_view kClientNamePrefix = "client ns name error: ";
inline constexpr std::string_view kConnectPrefix = "client connect error: ";
// After kConnectPrefix: the client end reached a server of another process (" (pid {n})" follows),
// or one whose process cannot be told (": {e}" follows).
inline constexpr std::string_view kForeignServerText = "the pipe is served by another process";
inline constexpr std::string_view kUnknownServerText = "the pipe's server cannot be identified";
inline constexpr std::string_view kRoundtripIoPrefix = "roundtrip io error: ";
inline constexpr std::string_view kPayloadMismatchText = "payload mismatch";
inline constexpr std::string_view kJoinText = "probe worker join error";

struct PipeProbeResult {
  bool ok = false;
  bool listenerOk = false;
  bool clientConnectOk = false;
  bool roundtripOk = false;
  bool timedOut = false;
  std::optional<std::string> errorLayer;
  std::optional<std::string> error;
  std::string pipeName;  // empty when no probe was started

  friend bool operator==(const PipeProbeResult&, const PipeProbeResult&) = default;
};

// Sets the layer and text unless a failure is already recorded.
void recordFailure(PipeProbeResult& result, std::string_view layer, std::string text);

// Another probe holds the guard: all booleans false, "busy", no pipe name.
[[nodiscard]] PipeProbeResult busyResult();

// The task that ran the probe ended without a result: all booleans false, "join", no pipe name.
[[nodiscard]] PipeProbeResult joinFailedResult();

// Written in place of the result when its JSON cannot be produced.
inline constexpr std::string_view kSerializeFailedJson = R"({"error":"probe serialize failed"})";

// The JSON text, or nothing when a text of the result is not valid UTF-8.
[[nodiscard]] std::optional<std::string> pipeProbeJson(const PipeProbeResult& result);

// The JSON text, or kSerializeFailedJson.
[[nodiscard]] std::string pipeProbeJsonOrFallback(const PipeProbeResult& result);

}  // namespace tavrune::pipe_probe
