#include "framework/wipe.h"

#include <string.h>

#include <nlohmann/json.hpp>

namespace framework {

void wipe(void* data, std::size_t size) noexcept {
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
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json& item = *pending.back();
    pending.pop_back();
    if (item.is_string()) {
      wipe(item.get_ref<std::string&>());
    } else if (item.is_structured()) {
      for (auto& inner : item) pending.push_back(&inner);
    }
  }
}

}  // namespace framework
