#include "framework/wipe.h"

#include <string.h>

namespace framework {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

void wipe(std::string& text) {
  // Growing to the capacity keeps the writes inside the string's own buffer.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) {
  bytes.resize(bytes.capacity());
  wipe(bytes.data(), bytes.size());
  bytes.clear();
}

void wipe_strings(nlohmann::json& value) {
  // With a stack of its own rather than recursion: a value of any depth is wiped without running out of
  // stack.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      wipe(current->get_ref<std::string&>());
    } else if (current->is_structured()) {
      for (auto& item : *current) pending.push_back(&item);
    }
  }
}

}  // namespace framework
