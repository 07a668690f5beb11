#include "pipe_probe/probe_result.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrune::pipe_probe {
namespace {

// Leaves the error layer and text unset, which is why the expected JSON has null for both.
PipeProbeResult healthy(std::string name) {
  PipeProbeResult result;
  result.ok = result.listenerOk = result.clientConnectOk = result.roundtripOk = true;
  result.pipeName = std::move(name);
  return result;
}

struct JsonCase {
  const char* name;
  PipeProbeResult result;
  std::string json;
};

class PipeProbeJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(PipeProbeJsonTest, KeepsTheFixedMemberOrder) {
  // Where serialization succeeds, both functions must give the same text; the fallback may differ
  // from it only on failure.
  EXPECT_EQ(pipeProbeJson(GetParam().result), GetParam().json);
  EXPECT_EQ(pipeProbeJsonOrFallback(GetParam().result), GetParam().json);
}

PipeProbeResult timedOutAfterConnect() {
  PipeProbeResult result;
  // The timeout flag is set by hand beside recordFailure, and the round trip stays false, as for a
  // probe that ran out of time after connecting.
  result.listenerOk = result.clientConnectOk = result.timedOut = true;
  recordFailure(result, kLayerTimeout, "probe exceeded 1500ms budget");
  result.pipeName = "@TavrunePipeProbe_7_3";
  return result;
}

INSTANTIATE_TEST_SUITE_P(
    Results, PipeProbeJsonTest,
    ::testing::Values(
        JsonCase{"HealthyWindowsName", healthy(R"(\\.\pipe\TavrunePipeProbe_4242_0)"),
                 R"({"ok":true,"listener_ok":true,"client_connect_ok":true,"roundtrip_ok":true,)"
                 R"("timed_out":false,"error_layer":null,"error":null,)"
                 R"("pipe_name":"\\\\.\\pipe\\TavrunePipeProbe_4242_0"})"},
        JsonCase{"Busy", busyResult(),
                 R"({"ok":false,"listener_ok":false,"client_connect_ok":false,)"
                 R"("roundtrip_ok":false,"timed_out":false,"error_layer":"busy",)"
                 R"("error":"another pipe probe is still running","pipe_name":""})"},
        JsonCase{"Join", joinFailedResult(),
                 R"({"ok":false,"listener_ok":false,"client_connect_ok":false,)"
                 R"("roundtrip_ok":false,"timed_out":false,"error_layer":"join",)"
                 R"("error":"probe worker join error","pipe_name":""})"},
        JsonCase{"TimedOut", timedOutAfterConnect(),
                 R"({"ok":false,"listener_ok":true,"client_connect_ok":true,)"
                 R"("roundtrip_ok":false,"timed_out":true,"error_layer":"timeout",)"
                 R"("error":"probe exceeded 1500ms budget","pipe_name":"@TavrunePipeProbe_7_3"})"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PipeProbeJson, TextThatIsNotUtf8GivesTheFallbackObject) {
  PipeProbeResult result;
  // The byte 0xff cannot occur in UTF-8, so the whole result is refused rather than the text being
  // repaired.
  recordFailure(result, kLayerListener, "listener create error: \xff\xfe (os error 5)");
  EXPECT_EQ(pipeProbeJson(result), std::nullopt);
  EXPECT_EQ(pipeProbeJsonOrFallback(result), R"({"error":"probe serialize failed"})");
}

TEST(PipeProbeJson, TextIsEscapedAsJsonRequires) {
  PipeProbeResult result;
  // Quotes, the newline and the control byte must be escaped, while the two bytes c3 a9 are valid
  // UTF-8 and must pass through unchanged.
  recordFailure(result, kLayerConnect, "client connect error: \"quoted\"\n\x01 \xc3\xa9");
  EXPECT_EQ(
      pipeProbeJson(result),
      R"({"ok":false,"listener_ok":false,"client_connect_ok":false,"roundtrip_ok":false,)"
      R"("timed_out":false,"error_layer":"connect",)"
      "\"error\":\"client connect error: \\\"quoted\\\"\\n\\u0001 \xc3\xa9\",\"pipe_name\":\"\"}");
}

// Neither a later timeout nor a later connect error may replace the layer or the text, so the
// report keeps the root cause.
TEST(RecordFailure, OnlyTheFirstFailureCounts) {
  PipeProbeResult result;
  recordFailure(result, kLayerRoundtrip, "payload mismatch");
  recordFailure(result, kLayerTimeout, "probe exceeded 1500ms budget");
  recordFailure(result, kLayerConnect, "client connect error: x");
  EXPECT_EQ(result.errorLayer, "roundtrip");
  EXPECT_EQ(result.error, "payload mismatch");
}

}  // namespace
}  // namespace tavrune::pipe_probe
