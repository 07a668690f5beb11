#pragma once
// A started core that a test owns: ended and waited for when the guard goes, whether the test
// passed or not, so that no test core outlives its test. Used by the native tests and by the
// Windows checks that run under Wine.

#include <memory>
#include <utility>

#include "service/owner/core_launch.h"
#include "service/owner/core_termination.h"

namespace tavrune::testsupport {

class ScopedChild {
 public:
  ScopedChild() = default;
  explicit ScopedChild(owner::CoreChild child)
      : child_(std::make_unique<owner::CoreChild>(std::move(child))) {}
  // Not movable: a moved-from guard has no process left to end. Returned as a prvalue only.
  ScopedChild(ScopedChild&&) = delete;
  ScopedChild& operator=(ScopedChild&&) = delete;
  ScopedChild(const ScopedChild&) = delete;
  ScopedChild& operator=(const ScopedChild&) = delete;
  ~ScopedChild() { endAndReap(); }

  explicit operator bool() const { return child_ != nullptr; }
  owner::CoreChild& operator*() { return *child_; }
  owner::CoreChild* operator->() { return child_.get(); }

  // Ends the child and waits for its end; nothing when there is none.
  void endAndReap() {
    if (!child_) return;
    owner::killAndReap(std::move(*child_));
    child_.reset();
  }

 private:
  // On the heap: a std::optional here sets off a false maybe-uninitialized warning in GCC 12 -O2.
  std::unique_ptr<owner::CoreChild> child_;
};

}  // namespace tavrune::testsupport
