/*
 * Builds the error texts that a page sees for bad arguments, and looks up payload members. A
 * lookup returns nullptr instead of throwing when the payload is no object or lacks the key.
 */
#include "framework/arguments.h"

#include <string>
#include <utility>

namespace framework::arguments {

Error missing(const Invoke& call, std::string_view key) {
  std::string text = "command " + call.command + " missing required key ";
  text += key;
  return Error(std::move(text));
}

Error invalid(const Invoke& call, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `" + call.command + "`: ";
  text += reason;
  return Error(std::move(text));
}

Error not_an_object() {
  return Error("the call's body is not a JSON object");
}

const nlohmann::json* find(const Invoke& call, std::string_view key) {
  if (!call.payload.is_object()) return nullptr;
  auto it = call.payload.find(key);
  return it == call.payload.end() ? nullptr : &*it;
}

nlohmann::json* find(Invoke& call, std::string_view key) {
  // The non-const form reuses the const lookup; casting const away is sound because the call
  // passed in is itself mutable.
  return const_cast<nlohmann::json*>(find(std::as_const(call), key));
}

}  // namespace framework::arguments
