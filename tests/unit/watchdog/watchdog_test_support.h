#pragma once
// Shared set-up for the watchdog's tests.
//
// - `runToEnd(io, awaitable)`: runs the coroutine on `io` (on this thread) until it has finished
//   and gives its result.
// - `ScriptedPortProbe`: answers the port test from a queue (false once it is empty) and records
//   every host and port asked.
// - `ScriptedSlotProbe`: answers the core slot inspection with a set verdict and counts calls.
// - `ClockSleeper`: a sleep moves the fake clock to its deadline, calls `onWake` and then yields
//   to the runtime. Past `stopAfter` (elapsed time on the clock), a sleep stops the runtime
//   instead and never completes, so that a test of the endless loop ends.
// - `RecordedLines`: a WatchdogLine that keeps every line, optionally with the clock's elapsed
//   time.
// - `WatchdogWorld`: the whole watchdog assembled over fakes: ProgramData "/pd", data directory
//   "Tavrune", console user kSid, the registry, internet options, port test and slot probe above.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes/fake_clock.h"
#include "fakes/fake_console_session.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_internet_options.h"
#include "fakes/fake_shared_files.h"
#include "fakes/fake_user_registry.h"
#include "watchdog/assembled_watchdog.h"

namespace tavrune::watchdog::testsupport {

inline const std::string kSid = "S-1-5-21-1000-2000-3000-1001";
inline const std::string kDataDir = "/pd/Tavrune";
inline const std::string kMarker = "/pd/Tavrune/proxy_owner.json";
inline const std::string kLock = "/pd/Tavrune/sessions/" + kSid + "/app_alive.lock";
inline const std::string kKey =
    kSid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

template <typename T>
T runToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runToEnd(boost::asio::io_context& io, boost::asio::awaitable<void> work) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::logic_error("the coroutine did not finish");
}

class ScriptedPortProbe final : public PortProbe {
 public:
  boost::asio::awaitable<bool> portAnswers(std::string host, std::uint16_t port) override {
    bool answer = false;
    {
      const std::lock_guard lock(mutex_);
      asked_.emplace_back(std::move(host), port);
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    co_return answer;
  }
  void queue(bool answer) {
    const std::lock_guard lock(mutex_);
    answers_.push_back(answer);
  }
  [[nodiscard]] std::vector<std::pair<std::string, std::uint16_t>> asked() const {
    const std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<bool> answers_;
  std::vector<std::pair<std::string, std::uint16_t>> asked_;
};

class ScriptedSlotProbe final : public CoreSlotProbe {
 public:
  SlotVerdict inspect() override {
    const std::lock_guard lock(mutex_);
    ++calls_;
    return verdict_;
  }
  void set(SlotVerdict verdict) {
    const std::lock_guard lock(mutex_);
    verdict_ = verdict;
  }
  [[nodiscard]] int calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  SlotVerdict verdict_ = SlotVerdict::NoCore;
  int calls_ = 0;
};

class ClockSleeper final : public Sleeper {
 public:
  explicit ClockSleeper(testing::FakeClock& clock) : clock_(clock) {}

  boost::asio::awaitable<void> sleepUntil(platform::MonotonicTime deadline) override {
    const auto executor = co_await boost::asio::this_coro::executor;
    if (stopAfter_ && clock_.elapsed() + (deadline - clock_.monotonicNow()) > *stopAfter_) {
      boost::asio::steady_timer never(executor, boost::asio::steady_timer::time_point::max());
      boost::asio::post(executor, [&io = *io_] { io.stop(); });
      co_await never.async_wait(boost::asio::use_awaitable);
    }
    clock_.sleepUntil(deadline);
    if (onWake) onWake(clock_.elapsed());
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }

  // Called at the end of every sleep with the clock's elapsed time, before the sleeper resumes.
  std::function<void(std::chrono::nanoseconds elapsed)> onWake;

  // Sleeps that would end later than `elapsed` on the clock stop `io` instead.
  void stopAfter(std::chrono::nanoseconds elapsed, boost::asio::io_context& io) {
    stopAfter_ = elapsed;
    io_ = &io;
  }

 private:
  testing::FakeClock& clock_;
  std::optional<std::chrono::nanoseconds> stopAfter_;
  boost::asio::io_context* io_ = nullptr;
};

class RecordedLines {
 public:
  explicit RecordedLines(const testing::FakeClock* clock = nullptr) : clock_(clock) {}

  [[nodiscard]] WatchdogLine writer() {
    return [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      if (clock_ != nullptr) times_.push_back(clock_->elapsed());
    };
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  [[nodiscard]] std::vector<std::chrono::nanoseconds> times() const {
    const std::lock_guard lock(mutex_);
    return times_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
    times_.clear();
  }

 private:
  const testing::FakeClock* clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::nanoseconds> times_;
};

// A schema-2 marker for `proxy` on 127.0.0.1:8080 with pid 4242, set shortly before the fake
// clock's start (2025-03-01T07:05:09.042Z).
inline std::string markerFor(const std::string& proxy, const std::string& host = "127.0.0.1",
                             int port = 8080) {
  return R"({"schema_version":2,"host":")" + host + R"(","port":)" + std::to_string(port) +
         R"(,"proxy_server":")" + proxy + R"(","set_at":"2025-03-01T07:00:00Z","pid":4242})";
}

struct WatchdogWorld {
  // The port test and slot probe are the scripted ones unless others are given.
  explicit WatchdogWorld(PortProbe* portProbeInUse = nullptr,
                         CoreSlotProbe* slotProbeInUse = nullptr)
      : assembled(WatchdogPlatform{clock, env, files, console, registry, internet,
                                   portProbeInUse != nullptr ? *portProbeInUse : portProbe,
                                   slotProbeInUse != nullptr ? *slotProbeInUse : slotProbe, sleeper,
                                   lines.writer(), "Tavrune", timings}) {}

  // A proxy on 127.0.0.1:8080, set by a GUI client that is alive (its lock held) and has written
  // its marker; nothing promoted yet.
  void liveGuiClient(const std::string& proxy = "127.0.0.1:8080") {
    registry.putDword(kKey, "ProxyEnable", 1);
    registry.putText(kKey, "ProxyServer", std::u16string(proxy.begin(), proxy.end()));
    files.setFile(kMarker, markerFor(proxy));
    files.setFile(kLock, "");
    files.hold(kLock);
  }

  CheckOutcome check(CheckKind kind) {
    return runToEnd(io, assembled.check().checkProxyOwnership(kind));
  }
  void step(CheckKind kind) { runToEnd(io, assembled.watchdog().runCheckStep(kind)); }

  [[nodiscard]] std::optional<std::uint32_t> proxyEnable() const {
    const auto raw = registry.value(kKey, "ProxyEnable");
    if (!raw) return std::nullopt;
    const auto number = platform::registryDword(*raw);
    if (!number) return std::nullopt;
    return *number;
  }

  testing::FakeClock clock;
  testing::FakeEnvironment env{"ProgramData", "/pd"};
  testing::FakeSharedFiles files;
  testing::FakeConsoleSession console{kSid};
  testing::FakeUserRegistry registry;
  testing::FakeInternetOptions internet;
  ScriptedPortProbe portProbe;
  ScriptedSlotProbe slotProbe;
  ClockSleeper sleeper{clock};
  RecordedLines lines{&clock};
  WatchdogTimings timings;
  boost::asio::io_context io{1};
  AssembledWatchdog assembled;
};

}  // namespace tavrune::watchdog::testsupport
