#pragma once
// Failures as values.
//
// `Error` is the small record every fallible operation hands back: the platform code (0 when the
// failure has none) and the rendered text. A failure that wraps others keeps their texts as
// causes, outermost first; `fullText()` joins them with ": " as the service's log lines show them.
//
// `Result<T>` holds either a T or an Error; `Status` is `Result<void>`. Both are [[nodiscard]].
// Check before reading: `value()` (also through `*` and `->`) on a Result that holds an Error
// throws std::bad_variant_access, and so does `error()` on a `Result<T>` that holds a value (on a
// `Status` that succeeded it is an empty Error).
//
// `plainError(text)` makes the Error of a failure that has no platform code.
//
// Passing a failure on unchanged takes one line:
//
//   Result<Config> loadConfig(const std::string& path) {
//     TAVRUNE_TRY(checkPath(path));                               // a Status
//     TAVRUNE_ASSIGN_OR_RETURN(std::string text, readAll(path));  // a Result<std::string>
//     return parseConfig(text);
//   }
//
// `TAVRUNE_TRY(expr)` evaluates `expr`, a Status or any Result<T>, once; if it holds an Error,
// the enclosing function returns that Error as it is (code, text and causes), otherwise it goes
// on and drops the value, if any. `expr` may name an existing Result, which is then not copied.
//
// `TAVRUNE_ASSIGN_OR_RETURN(lhs, expr)` evaluates `expr`, a Result<T>, once; if it holds an
// Error the enclosing function returns that Error as it is, otherwise the value is moved into
// `lhs`: a declaration (`auto file`, `const std::string text`) or a variable already declared.
// To take the value from an existing Result, pass `std::move(result)`. It is more than one
// statement and keeps the Result in a hidden variable named after its line: write it at most once
// per line and not as the unbraced body of an `if` or a loop; `lhs` must not hold a bare comma.
//
// Both work in a function that returns Status or any Result<U>, since an Error converts to
// either; a failure is copied out of its Result, as `return x.error();` copies it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrune {

struct Error {
  std::int64_t code = 0;
  std::string text;
  std::vector<std::string> causes;

  // A failure with `text` caused by this one.
  [[nodiscard]] Error wrap(std::string outer) const {
    Error e{code, std::move(outer), {}};
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(text);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
  }

  [[nodiscard]] std::string fullText() const {
    std::string out = text;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }
};

// A failure that has no platform code, with its text: `return plainError("pool shut down");`.
[[nodiscard]] inline Error plainError(std::string_view text) {
  return Error{0, std::string(text), {}};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() & { return std::get<0>(v_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(v_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(v_)); }
  [[nodiscard]] const Error& error() const { return std::get<1>(v_); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  [[nodiscard]] bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tavrune

#define TAVRUNE_TRY(...)                                                         \
  do {                                                                           \
    if (const auto& tavrune_try_result_ = (__VA_ARGS__); !tavrune_try_result_) { \
      return tavrune_try_result_.error();                                        \
    }                                                                            \
  } while (false)

#define TAVRUNE_ASSIGN_OR_RETURN(lhs, ...)                                                    \
  TAVRUNE_ASSIGN_OR_RETURN_WITH_(TAVRUNE_RESULT_JOIN_(tavrune_assign_result_, __LINE__), lhs, \
                                 __VA_ARGS__)

// Details of the two above.
#define TAVRUNE_ASSIGN_OR_RETURN_WITH_(held, lhs, ...) \
  auto held = (__VA_ARGS__);                           \
  if (!held) return held.error();                      \
  lhs = std::move(held).value()
#define TAVRUNE_RESULT_JOIN_(a, b) TAVRUNE_RESULT_JOIN_EXPANDED_(a, b)
#define TAVRUNE_RESULT_JOIN_EXPANDED_(a, b) a##b
