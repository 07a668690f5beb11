#include "logging/outbound_mirror.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "logging/helper_log.h"
#include "logging/line_cut.h"
#include "logging/log_ring.h"
#include "platform/result.h"
#include "platform/threads.h"

namespace tavrune::logging {
namespace {

// A queued line, and how many lines the full queue dropped right after it.
struct Queued {
  std::string line;
  std::uint64_t droppedAfter = 0;
};

std::string droppedNote(std::uint64_t dropped) {
  return "[helper] log mirror dropped " + std::to_string(dropped) + " line(s)";
}

}  // namespace

struct OutboundMirror::State {
  State(HelperLog& l, LogRing& r, platform::ThreadLauncher& t) : log(l), ring(r), threads(t) {}

  HelperLog& log;
  LogRing& ring;
  platform::ThreadLauncher& threads;

  std::once_flag started;
  bool active = false;  // written once inside `started`, read after it

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Queued> queue;  // under mutex, at most kCapacity lines
  bool closed = false;       // under mutex: the sending side is gone
  bool writing = false;      // under mutex: the worker is inside HelperLog::append
};

OutboundMirror::OutboundMirror(HelperLog& log, LogRing& ring, platform::ThreadLauncher& threads)
    : state_(std::make_shared<State>(log, ring, threads)) {}

OutboundMirror::~OutboundMirror() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  state_->queue.clear();
  state_->changed.notify_all();
  // The worker takes a line and sets writing under one lock, so once this wait ends with closed
  // set, no further append can begin.
  state_->changed.wait(lock, [this] { return !state_->writing; });
}

void OutboundMirror::handOff(std::string line) {
  try {
    std::call_once(state_->started, [this] { start(); });
    if (!state_->active) return;
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      // Full: the line is dropped and counted on the last one queued, which was handed off right
      // before it; the worker tells the count after writing that line.
      if (state_->queue.size() >= kCapacity) {
        ++state_->queue.back().droppedAfter;
        return;
      }
      state_->queue.push_back(Queued{std::move(line)});
    }
    state_->changed.notify_all();
  } catch (...) {
    // Dropped, as when the queue is full.
  }
}

void OutboundMirror::start() {
  Status launched;
  try {
    launched = state_->threads.launch("ipc-out-mirror",
                                      [state = state_] { OutboundMirror::runWorker(state); });
  } catch (const std::exception& e) {
    launched = plainError(e.what());
  } catch (...) {
    launched = plainError("unknown failure");
  }
  if (!launched) {
    state_->ring.push(
        cutLine("[ipc-out-mirror] disabled: worker spawn failed: " + launched.error().fullText()) +
        "\n");
    return;
  }
  state_->active = true;
}

void OutboundMirror::runWorker(const std::shared_ptr<State>& state) {
  State& s = *state;
  for (;;) {
    Queued queued;
    {
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&s] { return s.closed || !s.queue.empty(); });
      if (s.closed) return;
      // Once this entry is taken the queue has room, so its drop count is final.
      queued = std::move(s.queue.front());
      s.queue.pop_front();
      s.writing = true;
    }
    s.log.append(queued.line);
    if (queued.droppedAfter != 0) s.log.append(droppedNote(queued.droppedAfter));
    {
      const std::lock_guard lock(s.mutex);
      s.writing = false;
    }
    s.changed.notify_all();
  }
}

}  // namespace tavrune::logging
