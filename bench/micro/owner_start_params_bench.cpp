// Micro-benchmarks of decoding the OwnerStartParams body in its object and array forms, beside a
// plain parse of the same text into a JSON document (the reader's own cost, the floor of any
// decoding).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "service/hub/request_body.h"

namespace {

// The pieces are adjacent raw literals that join into one JSON text without line breaks. Being
// raw, each `\\` reaches the decoder as a JSON escape and becomes a single backslash in the path.
const std::string kObjectBody =
    R"({"arg":"listen:47996","expectedHelperBootEpoch":1747203081942137856,)"
    R"("ownerGeneration":7,"ownerPid":4242,"ownerStartTime":133912345678901234,)"
    R"("path":"C:\\Program Files\\Tavrune\\core\\tavrune-core.exe","sessionId":"session-1"})";
const std::string kObjectBodyWithStaleCore =
    R"({"arg":"listen:47996","expectedHelperBootEpoch":1747203081942137856,)"
    R"("ownerGeneration":7,"ownerPid":4242,"ownerStartTime":133912345678901234,)"
    R"("path":"C:\\Program Files\\Tavrune\\core\\tavrune-core.exe","sessionId":"session-1",)"
    R"("staleCore":{"canonicalPath":"\\\\?\\C:\\Program Files\\Tavrune\\core\\tavrune-core.exe",)"
    R"("pid":5151,"startTime":133912345600000000}})";
// Without names, position alone identifies a value: path, arg, sessionId, ownerPid,
// ownerStartTime, ownerGeneration, expectedHelperBootEpoch. The values equal those in
// `kObjectBody`, so the two cases differ only in form.
const std::string kArrayBody =
    R"(["C:\\Program Files\\Tavrune\\core\\tavrune-core.exe","listen:47996","session-1",4242,)"
    R"(133912345678901234,7,1747203081942137856])";

void decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto params = tavrune::hub::decodeOwnerStartParams(body);
    // A rejected body would time the failure path instead. `SkipWithError` does not leave the loop
    // by itself, hence the `break`.
    if (!params) {
      state.SkipWithError("the body did not decode");
      break;
    }
    benchmark::DoNotOptimize(params);
  }
  // Total bytes over all iterations give a bytes-per-second rate, which allows comparison between
  // bodies of different lengths.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_OwnerStartParams_Object(benchmark::State& state) {
  decode(state, kObjectBody);
}
void BM_OwnerStartParams_ObjectWithStaleCore(benchmark::State& state) {
  decode(state, kObjectBodyWithStaleCore);
}
void BM_OwnerStartParams_Array(benchmark::State& state) {
  decode(state, kArrayBody);
}
// Needs no failure branch, since `parse` throws on malformed text by default. Freeing the document
// falls inside the timed loop, as does destroying `params` in `decode`.
void BM_JsonParseOnly_Object(benchmark::State& state) {
  for (auto _ : state) {
    auto document = nlohmann::json::parse(kObjectBody);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kObjectBody.size()));
}

BENCHMARK(BM_OwnerStartParams_Object);
BENCHMARK(BM_OwnerStartParams_ObjectWithStaleCore);
BENCHMARK(BM_OwnerStartParams_Array);
BENCHMARK(BM_JsonParseOnly_Object);

}  // namespace
