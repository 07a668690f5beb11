/*
 * Forwards each task to the attached pool while still holding the mutex, so a detach waits until a
 * post in progress has left the pool.
 */
#include "service/blocking_pool_slot.h"

#include <string>
#include <utility>

namespace tavrune::service {

void BlockingPoolSlot::attach(BlockingPool& pool) {
  const std::lock_guard lock(mutex_);
  pool_ = &pool;
}

void BlockingPoolSlot::detach() {
  const std::lock_guard lock(mutex_);
  pool_ = nullptr;
}

Status BlockingPoolSlot::post(std::function<void()> task) {
  const std::lock_guard lock(mutex_);
  if (pool_ == nullptr) return Error{0, std::string(kNoPoolText), {}};
  return pool_->post(std::move(task));
}

}  // namespace tavrune::service
