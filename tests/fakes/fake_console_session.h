#pragma once
// A console session whose user is whatever the test sets (nobody by default).
//
// Thread safety: all members may be called from any thread.

#include <mutex>
#include <optional>
#include <string>

#include "platform/console_session.h"

namespace tavrune::testing {

class FakeConsoleSession final : public platform::ConsoleSession {
 public:
  FakeConsoleSession() = default;
  explicit FakeConsoleSession(std::string sid) : sid_(std::move(sid)) {}

  std::optional<std::string> consoleUserSid() const override {
    const std::lock_guard lock(mutex_);
    return sid_;
  }
  void setSid(std::optional<std::string> sid) {
    const std::lock_guard lock(mutex_);
    sid_ = std::move(sid);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> sid_;
};

}  // namespace tavrune::testing
