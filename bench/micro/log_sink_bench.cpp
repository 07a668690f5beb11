// Micro-benchmarks of the log sink as its callers pay for it: a line that only goes into the
// recent-log ring, and an "[ipc-out]" line that is also handed to the outbound mirror, whose
// worker appends to a real helper.log in a temporary directory. The mirror's queue holds 64
// lines; a caller that outruns the file has its lines dropped rather than waiting, so the
// mirrored case measures the hand-off, not the file write. The ring's own push is the floor.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "logging/helper_log.h"
#include "logging/log_ring.h"
#include "logging/log_sink.h"
#include "logging/outbound_mirror.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/threads.h"

namespace {

using namespace tavrune;

// ProgramData points at a fresh temporary directory, removed at the end.
class TempProgramData final : public platform::Environment {
 public:
  TempProgramData() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavrune-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempProgramData() override {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempProgramData(const TempProgramData&) = delete;
  TempProgramData& operator=(const TempProgramData&) = delete;

  std::optional<std::string> get(std::string_view name) const override {
    if (name == "ProgramData") return path_.string();
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
};

// A 200-byte line with the given prefix.
std::string line(std::string_view prefix) {
  std::string text(prefix);
  text.resize(199, 'x');
  return text;
}

void writeLines(benchmark::State& state, std::string_view prefix) {
  TempProgramData env;
  logging::HelperLog log(platform::realSystem().clock, platform::realSystem().files, env,
                         "Tavrune");
  logging::LogRing ring;
  {
    logging::OutboundMirror mirror(log, ring, platform::realSystem().threads);
    logging::LogSink sink(ring, mirror);
    const std::string text = line(prefix);
    for (auto _ : state) {
      sink.write(text);
    }
  }
  if (ring.snapshot().back() != line(prefix) + "\n") state.SkipWithError("the ring lost the line");
}

void BM_LogSink_RingOnly(benchmark::State& state) {
  writeLines(state, "[helper] ");
}
void BM_LogSink_Mirrored(benchmark::State& state) {
  writeLines(state, "[ipc-out] [w4b] ");
}
void BM_LogRing_PushOnly(benchmark::State& state) {
  logging::LogRing ring;
  const std::string text = line("[helper] ") + "\n";
  for (auto _ : state) {
    ring.push(text);
  }
}

BENCHMARK(BM_LogSink_RingOnly);
BENCHMARK(BM_LogSink_Mirrored);
BENCHMARK(BM_LogRing_PushOnly);

}  // namespace
