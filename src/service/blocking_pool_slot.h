#pragma once
// A place for the runtime's blocking pool that exists before the runtime does.
//
// The route table is made when the service is put together, the runtime only when the service
// starts; handlers that post blocking work hold a `post` of this slot, and the service attaches
// the runtime's pool while the control server runs. `post` fails with kNoPoolText while no pool
// is attached, and otherwise as BlockingPool::post does.
//
// Thread safety: every member may be called from any thread; a `post` that runs concurrently
// with `detach` either reaches the pool or fails, never a pool that has gone.

#include <functional>
#include <mutex>
#include <string_view>

#include "platform/result.h"
#include "service/blocking_pool.h"

namespace tavrune::service {

inline constexpr std::string_view kNoPoolText = "no blocking pool is attached";

class BlockingPoolSlot {
 public:
  void attach(BlockingPool& pool);
  void detach();
  [[nodiscard]] Status post(std::function<void()> task);

 private:
  std::mutex mutex_;
  BlockingPool* pool_ = nullptr;  // under mutex_
};

}  // namespace tavrune::service
