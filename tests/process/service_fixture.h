#pragma once
// The native service as a process of the test, on the built-in port, with a ProgramData of its
// own: started by `startService` once the port is free, answering when it returns, and ended by
// `stopService` (SIGTERM, then a wait for its exit) or, at the latest, with the fixture.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "process/process_harness.h"
#include "support/built_programs.h"

namespace tavrune::testing {

class ServiceTest : public ::testing::Test {
 protected:
  ~ServiceTest() override { stopService(); }

  // Starts the service with `environment` beside ProgramData and waits until it listens.
  void startService(const std::vector<std::string>& environment = {}) {
    ASSERT_FALSE(portAnswers(config::kPort)) << "port " << config::kPort << " is already in use";
    std::vector<std::string> env{"ProgramData=" + data_.path().string()};
    env.insert(env.end(), environment.begin(), environment.end());
    service_.emplace(tavrune::testsupport::kHelperBinary, env);
    ASSERT_TRUE(service_->started());
    ASSERT_TRUE(eventually([] { return portAnswers(config::kPort); }))
        << "the service never listened; " << whyNotListening();
  }

  // What the service process and its log say, for a start that failed.
  std::string whyNotListening() {
    const std::optional<int> exited = service_->waitExit(std::chrono::milliseconds(100));
    std::string why = exited ? "it exited with " + std::to_string(*exited) : "it still runs";
    why += "; helper.log:\n" + readFile(data_.path() / "Tavrune" / "helper.log");
    return why;
  }

  // Sends SIGTERM and waits up to `limit` for the exit; nothing when no service runs.
  void stopService(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!service_) return;
    service_->signal(SIGTERM);
    (void)service_->waitExit(limit);
    service_.reset();
  }

  TempDir data_;
  std::optional<ServiceProcess> service_;
};

}  // namespace tavrune::testing
