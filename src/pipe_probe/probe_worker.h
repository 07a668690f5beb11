#pragma once
// The probe worker and what it shares with the requester (see pipe_probe.h for the steps).
//
// `ProbeRecord` is the shared result under its mutex, with the worker's end: the requester waits
// on `ended` and copies the result; the worker records into it. A copy taken under the mutex is
// consistent: it never holds a layer without its text.
//
// `runProbeWorker` runs the steps on the calling thread (the worker thread), including the
// cleanup, but neither releases the guard nor marks the end: the thread body does both, in that
// order, after it returns.
//
// Thread safety: `ProbeRecord` may be used from any thread.

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "pipe_probe/pipe_probe.h"
#include "pipe_probe/probe_result.h"

namespace tavrune::pipe_probe {

struct ProbeRecord {
  std::mutex mutex;
  std::condition_variable ended;
  PipeProbeResult result;    // under mutex
  bool workerEnded = false;  // under mutex

  void record(std::string_view layer, std::string text);
  void set(bool PipeProbeResult::*flag);
  void markEnded();
};

void runProbeWorker(const PipeProbeDeps& deps, const std::string& pipeName, ProbeRecord& record);

}  // namespace tavrune::pipe_probe
