// Failures as values: every fallible operation returns a Result.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <type_traits>
#include <utility>

#include "framework/error.h"

namespace framework {

// A std::expected that must not be ignored. GCC 12's std::expected is not [[nodiscard]] and lacks the
// monadic members, so callers use TRY below to propagate failures. The error is the framework's one
// internal Error unless a module's failures go on the wire as they are.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result(std::unexpected<E> e) : std::expected<T, E>(std::move(e)) {}  // NOLINT(google-explicit-constructor)
};

template <class E>
std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

namespace detail {
[[noreturn]] inline void must_failed(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: MUST(%s) failed\n", file, line, expression);
  std::abort();
}
}  // namespace detail

}  // namespace framework

// Evaluates a Result (of a value or of void); on failure returns its error from the enclosing function,
// else yields the value. The Result must be a temporary: TRY moves its value out, which would silently
// empty a Result that someone else still holds.
#define TRY(expr)                                                                \
  __extension__({                                                                \
    static_assert(!std::is_lvalue_reference_v<decltype((expr))>,                 \
                  "TRY takes a temporary Result; use std::move on a named one"); \
    auto&& try_result_ = (expr);                                                 \
    if (!try_result_) return ::framework::fail(std::move(try_result_).error());  \
    std::move(try_result_).value();                                              \
  })

// For facts that cannot fail (a compiled-in constant that parses): yields the value, or ends the process
// with the expression's text when the fact turns out false.
#define MUST(expr)                                                                  \
  __extension__({                                                                   \
    auto&& must_result_ = (expr);                                                   \
    if (!must_result_) ::framework::detail::must_failed(#expr, __FILE__, __LINE__); \
    std::move(must_result_).value();                                                \
  })
