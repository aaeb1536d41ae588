#include "framework/json_text.h"

#include <set>
#include <string>
#include <vector>

namespace framework::json_text {

bool nested_deeper(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<nlohmann::json, Refusal> parse(std::string_view text, Keys keys, std::size_t max_depth) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
    return fail(Refusal::NotJson);
  if (nested_deeper(text, max_depth)) return fail(Refusal::TooDeep);

  if (keys == Keys::AnyRepeat) {
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return fail(Refusal::NotJson);
    return value;
  }

  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  auto value = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded()) return fail(Refusal::NotJson);
  if (repeated) return fail(Refusal::DuplicateKey);
  return value;
}

}  // namespace framework::json_text
