// Writing JSON text piece by piece into a caller's buffer: for texts that must stay in one buffer the
// caller sized (a secret reply, reserved once and never reallocated, so no copy is left behind), that hold a
// number as its shortest text, or that place JSON text already made inside a larger value. Anything else
// is written with nlohmann::json. Any thread; a Writer is used by one thread at a time.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace framework::json_writer {

// Appends `text` as a JSON string, escaped as to_json_text escapes: `"` and `\`, the short forms \b \f \n \r
// \t, other control characters as \u00xx; a byte sequence that is not UTF-8 becomes U+FFFD per maximal
// subpart. Appends at most 6 bytes per byte of `text`, plus the 2 quotes.
void append_string(std::string& out, std::string_view text);

// Appends a float in its shortest text, with a fractional part when whole ("2.0"); null when not finite.
void append_float(std::string& out, float value);

// Commas and colons are placed by the writer; the caller opens and closes containers in order and gives a
// key before each value inside an object. Nothing is checked: a misuse writes text that is not JSON.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& null();
  Writer& boolean(bool value);
  template <std::integral T>
  Writer& number(T value) {
    return raw(std::to_string(value));
  }
  Writer& number(float value);
  // JSON text made elsewhere, placed as it is.
  Writer& raw(std::string_view json_text);

 private:
  void before_value();
  Writer& open(char bracket);
  Writer& close(char bracket);

  std::string& out_;
  std::vector<bool> written_;  // per open container: whether it holds a value yet
  bool after_key_ = false;
};

}  // namespace framework::json_writer
