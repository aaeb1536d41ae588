// Taking a call's arguments from its payload, with the texts a page sees when one is missing or does not
// read. The framework's own commands and the app's dispatcher both use these, so the texts exist once.
#pragma once

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/ipc.h"
#include "framework/result.h"

namespace framework::arguments {

// "command <name> missing required key <key>".
Error missing(const Invoke& call, std::string_view key);
// "invalid args `<key>` for command `<name>`: <reason>".
Error invalid(const Invoke& call, std::string_view key, std::string_view reason);
// "the call's body is not a JSON object": a JSON body that is no object, for a command of named arguments.
Error not_an_object();

// The payload's member `key`; nullptr when the payload has none (or is not an object).
const nlohmann::json* find(const Invoke& call, std::string_view key);
nlohmann::json* find(Invoke& call, std::string_view key);

// Reads the required member `key` with `read(const json&) -> Result<T>`, failing with the texts above.
template <class Read>
auto required(const Invoke& call, std::string_view key, Read&& read)
    -> std::invoke_result_t<Read, const nlohmann::json&> {
  const auto* value = find(call, key);
  if (value == nullptr) return fail(missing(call, key));
  auto read_value = std::forward<Read>(read)(*value);
  if (!read_value) return fail(invalid(call, key, read_value.error().message));
  return read_value;
}

}  // namespace framework::arguments
