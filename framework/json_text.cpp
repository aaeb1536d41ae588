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

namespace {

using Json = nlohmann::json;

// The reader's value builder, with the keys of each open object kept to tell a repeated one.
struct UniqueKeys {
  explicit UniqueKeys(Json& value) : dom(value, false) {}

  bool null() { return dom.null(); }
  bool boolean(bool v) { return dom.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) { return dom.number_float(v, text); }
  bool string(Json::string_t& v) { return dom.string(v); }
  bool binary(Json::binary_t& v) { return dom.binary(v); }
  bool start_object(std::size_t n) {
    // One set per depth, emptied and used again: no allocation per object once the depths are known.
    if (depth == keys.size()) keys.emplace_back();
    keys[depth++].clear();
    return dom.start_object(n);
  }
  bool key(Json::string_t& k) {
    if (depth > 0 && !keys[depth - 1].insert(k).second) repeated = true;
    return dom.key(k);
  }
  bool end_object() {
    if (depth > 0) --depth;
    return dom.end_object();
  }
  bool start_array(std::size_t n) { return dom.start_array(n); }
  bool end_array() { return dom.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last, const Exception& ex) {
    return dom.parse_error(position, last, ex);
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom;
  std::vector<std::set<std::string>> keys;
  std::size_t depth = 0;
  bool repeated = false;
};

}  // namespace

Result<nlohmann::json, Refusal> parse(std::string_view text, Keys keys, std::size_t max_depth) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
    return fail(Refusal::NotJson);
  if (nested_deeper(text, max_depth)) return fail(Refusal::TooDeep);

  if (keys == Keys::AnyRepeat) {
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return fail(Refusal::NotJson);
    return value;
  }

  // Built in one pass as the plain reader builds it, noting a key repeated within its object. (The reader's
  // callback hook would do too, but it rescans the enclosing array at the end of every object.)
  nlohmann::json value;
  UniqueKeys handler(value);
  const bool parsed =
      nlohmann::json::sax_parse(text.begin(), text.end(), &handler, nlohmann::json::input_format_t::json, true);
  if (!parsed || handler.dom.is_errored()) return fail(Refusal::NotJson);
  if (handler.repeated) return fail(Refusal::DuplicateKey);
  return value;
}

}  // namespace framework::json_text
