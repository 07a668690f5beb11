#pragma once
// `NoDestructor<T>`: a process-wide object that is built on first use and never destroyed.
//
// The service's system services (the clock, the file system, processes, pipes, ...) are reached
// from threads that may still run while the process ends: detached threads (the core's
// standard-error mirror, the outbound log mirror) and requests still in progress. A function-local
// static object is destroyed by the exit handlers while such a thread may still call it; one held
// in a `NoDestructor` stays valid until the process is gone. It holds no resource that outlives
// the process.
//
//   const Clock& systemClock() {
//     static const NoDestructor<RealClock> clock;
//     return *clock;
//   }
//
// Thread safety: as `T`; the first use is made safe by the function-local static that holds it.

#include <memory>
#include <new>
#include <utility>

namespace tavrune::platform {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // `T`'s destructor never runs

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tavrune::platform
