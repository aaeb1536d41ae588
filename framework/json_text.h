// Reading JSON text that comes from outside (a page's call body, a state file): exactly one value followed
// only by white space, nested no deeper than a fixed bound. The bound is checked on the bytes before
// anything is built, so no later step that walks the value (copying, wiping, writing) can run out of stack.
// Any thread.
#pragma once

#include <cstddef>
#include <functional>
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
  Refused,       // parse_split's element handler refused an element
};

enum class Keys { AnyRepeat, Unique };

// Whether arrays and objects in `text` nest deeper than `max_depth`. Brackets inside strings do not count;
// the text need not be valid JSON.
bool nested_deeper(std::string_view text, std::size_t max_depth);

// The one JSON value of `text`. The reader on its own would stop at a NUL byte and skip a leading
// byte-order mark; both are refused here.
Result<nlohmann::json, Refusal> parse(std::string_view text, Keys keys = Keys::AnyRepeat,
                                      std::size_t max_depth = MAX_DEPTH);

// Where an array lies directly inside the top value: under a key of an object, or at a position of an array.
struct TopPlace {
  bool in_object = true;
  std::string_view key;   // in an object
  std::size_t index = 0;  // in an array
};

// As parse, for a value that holds one large array: the elements of the array directly inside the top value
// that `split_here` picks are built one at a time and handed to `element` as each is complete, instead of
// being kept (that array is left empty in the value). The whole is never built at once. `element` answers
// false to stop: Refusal::Refused, unless the text was refused before. Elements are handed over before the
// rest of the text is read: they count only once the parse succeeds. The depth bound holds as in parse;
// it is checked as the value is built, so a text that is not JSON before its too deep part is NotJson.
Result<nlohmann::json, Refusal> parse_split(std::string_view text, Keys keys,
                                            const std::function<bool(const TopPlace&)>& split_here,
                                            const std::function<bool(nlohmann::json&&)>& element,
                                            std::size_t max_depth = MAX_DEPTH);

}  // namespace framework::json_text
