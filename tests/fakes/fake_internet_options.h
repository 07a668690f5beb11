#pragma once
// Internet options that record every option set, in order.
//
// Thread safety: all members may be called from any thread.

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/internet_options.h"

namespace tavrune::testing {

class FakeInternetOptions final : public platform::InternetOptions {
 public:
  void setOption(std::uint32_t option) override {
    const std::lock_guard lock(mutex_);
    options_.push_back(option);
  }
  [[nodiscard]] std::vector<std::uint32_t> options() const {
    const std::lock_guard lock(mutex_);
    return options_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> options_;
};

}  // namespace tavrune::testing
