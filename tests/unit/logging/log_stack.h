#pragma once
// The logging objects wired together over fakes, as the process wires them over the platform.
//
// Members are destroyed in reverse order: writes are released first, then the mirror closes its
// queue and the fake launcher joins the mirror's worker, all before the log they write to goes.

#include <string>

#include "fakes/fake_clock.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_threads.h"
#include "log_text.h"
#include "logging/helper_log.h"
#include "logging/log_ring.h"
#include "logging/log_sink.h"
#include "logging/outbound_mirror.h"

namespace tavrune::testing {

struct LogStack {
  ~LogStack() { fs.unblockWrites(); }

  FakeFileSystem fs;
  FakeEnvironment env{"ProgramData", "/pd"};
  FakeClock clock;
  logging::HelperLog log{clock, fs, env, "Tavrune"};
  logging::LogRing ring;
  FakeThreads threads;
  logging::OutboundMirror mirror{log, ring, threads};
  logging::LogSink sink{ring, mirror};
};

}  // namespace tavrune::testing
