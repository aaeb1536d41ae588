// Failures as values: every fallible operation returns a Result.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace framework {

// A std::expected that must not be ignored. GCC 12's std::expected is not [[nodiscard]] and lacks the
// monadic members, so callers use TRY below to propagate failures.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result(std::unexpected<E> e) : std::expected<T, E>(std::move(e)) {}  // NOLINT(google-explicit-constructor)
};

template <class E>
std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// The generic failure of the framework: a display text.
struct Error {
  std::string message;
};

}  // namespace framework

// Evaluates a Result; on failure returns its error from the enclosing function, else yields the value.
#define TRY(expr)                                                               \
  __extension__({                                                               \
    auto&& try_result_ = (expr);                                                \
    if (!try_result_) return ::framework::fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                             \
  })

// TRY for Result<void, E>.
#define TRY_VOID(expr)                                                          \
  do {                                                                          \
    auto&& try_result_ = (expr);                                                \
    if (!try_result_) return ::framework::fail(std::move(try_result_).error()); \
  } while (0)
