// Reading JSON text that comes from outside (a page's call body, a state file): exactly one value followed
// only by white space, nested no deeper than a fixed bound. The bound is checked on the bytes before
// anything is built, so no later step that walks the value (copying, wiping, writing) can run out of stack.
// Any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.h"

namespace framework::json_text {

// Arrays and objects nested this deep at most; the outermost one counts as the first level.
inline constexpr std::size_t MAX_DEPTH = 128;

enum class Refusal {
  NotJson,       // not one JSON value followed only by white space (a NUL byte or a byte-order mark counts)
  TooDeep,       // arrays and objects nested deeper than the bound
  DuplicateKey,  // an object holds a key twice (only with Keys::Unique)
};

enum class Keys { AnyRepeat, Unique };

// Whether arrays and objects in `text` nest deeper than `max_depth`. Brackets inside strings do not count;
// the text need not be valid JSON.
bool nested_deeper(std::string_view text, std::size_t max_depth);

// The one JSON value of `text`. The reader on its own would stop at a NUL byte and skip a leading
// byte-order mark; both are refused here.
Result<nlohmann::json, Refusal> parse(std::string_view text, Keys keys = Keys::AnyRepeat,
                                      std::size_t max_depth = MAX_DEPTH);

}  // namespace framework::json_text
