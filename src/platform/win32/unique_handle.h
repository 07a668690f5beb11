#pragma once
// Owners of Windows handles: one move-only template, one alias per kind of handle.
//
// `UniqueResource<T, Close, Invalid>` holds one value of type T, closes it with `Close` when it
// is destroyed or reset, and treats `Invalid()` as "holds nothing". Owners of handle values
// treat both of Win32's "no handle" values, null and INVALID_HANDLE_VALUE, as holding nothing,
// whichever one their kind fails with: some calls give either (GetStdHandle, a service's
// standard handles), and neither may be closed (INVALID_HANDLE_VALUE is also the pseudo-handle
// of the current process). Closing keeps the thread's last error as it was, so that a caller
// may read GetLastError() after the owner of a failed step has gone out of scope.
//
// `isPresent(handle)` is that one test of a handle value, for owners and for code that reads a
// handle it does not own (a standard handle passed on to a child).
//
// Kinds:
// - `UniqueHandle`: kernel handles that are null when absent (process, thread, token, event).
// - `UniqueFileHandle`: handles from CreateFileW and CreateNamedPipeW, which fail with
//   INVALID_HANDLE_VALUE.
// - `UniqueHkey`: registry keys (RegCloseKey).
// - `UniqueBcryptAlgorithm`, `UniqueBcryptHash`: BCrypt providers and hash objects.
// - `UniqueLocalMemory`: memory the system allocated for the caller and LocalFree releases
//   (FormatMessageW's FORMAT_MESSAGE_ALLOCATE_BUFFER, ConvertSidToStringSidW, ...).
//
// Thread safety: an owner is a plain value; use one from one thread at a time.

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <type_traits>
#include <utility>

namespace tavrune::platform::win32 {

// Whether `handle` names a handle at all (neither null nor INVALID_HANDLE_VALUE).
[[nodiscard]] inline bool isPresent(HANDLE handle) noexcept {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

template <typename T>
constexpr T nullValue() noexcept {
  return T{};
}

template <typename T, void (*Close)(T) noexcept, T (*Invalid)() noexcept = &nullValue<T>>
class UniqueResource {
 public:
  UniqueResource() noexcept = default;
  explicit UniqueResource(T value) noexcept : value_(value) {}
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  [[nodiscard]] T get() const noexcept { return value_; }
  [[nodiscard]] bool valid() const noexcept { return !holdsNothing(value_); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] T release() noexcept { return std::exchange(value_, Invalid()); }

  // Closes the held value (if any) and takes `value`; GetLastError() is unchanged afterwards.
  void reset(T value = Invalid()) noexcept {
    const T old = std::exchange(value_, value);
    if (!holdsNothing(old)) {
      const DWORD saved = ::GetLastError();
      Close(old);
      ::SetLastError(saved);
    }
  }

  // Closes the held value and returns the slot for an API that writes a new value into it.
  [[nodiscard]] T* put() noexcept {
    reset();
    return &value_;
  }

 private:
  static bool holdsNothing(T value) noexcept {
    if constexpr (std::is_same_v<T, HANDLE>) {
      return !isPresent(value);
    } else {
      return value == Invalid();
    }
  }

  T value_ = Invalid();
};

namespace detail {
inline void closeHandle(HANDLE h) noexcept {
  ::CloseHandle(h);
}
inline void closeKey(HKEY key) noexcept {
  ::RegCloseKey(key);
}
inline void closeAlgorithm(BCRYPT_ALG_HANDLE h) noexcept {
  ::BCryptCloseAlgorithmProvider(h, 0);
}
inline void destroyHash(BCRYPT_HASH_HANDLE h) noexcept {
  ::BCryptDestroyHash(h);
}
inline void freeLocal(HLOCAL memory) noexcept {
  ::LocalFree(memory);
}
inline HANDLE invalidHandleValue() noexcept {
  return INVALID_HANDLE_VALUE;
}
}  // namespace detail

using UniqueHandle = UniqueResource<HANDLE, &detail::closeHandle>;
using UniqueFileHandle = UniqueResource<HANDLE, &detail::closeHandle, &detail::invalidHandleValue>;
using UniqueHkey = UniqueResource<HKEY, &detail::closeKey>;
using UniqueBcryptAlgorithm = UniqueResource<BCRYPT_ALG_HANDLE, &detail::closeAlgorithm>;
using UniqueBcryptHash = UniqueResource<BCRYPT_HASH_HANDLE, &detail::destroyHash>;
using UniqueLocalMemory = UniqueResource<HLOCAL, &detail::freeLocal>;

}  // namespace tavrune::platform::win32
