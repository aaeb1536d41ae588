/*
 * Appends JSON text in pieces to a string the caller owns. append_string sends ASCII through
 * escaping and decodes bytes from 0x80 up as UTF-8, copying valid sequences and replacing invalid
 * ones. Writer keeps one flag per open container in written_, so before_value puts a comma before
 * every value but the first; after_key_ skips that step for the value after a key.
 */
#include "framework/json_writer.h"

#include <charconv>
#include <cmath>

#include "framework/escape.h"
#include "framework/hex.h"
#include "framework/utf8.h"

namespace framework::json_writer {

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Either way cp.length bytes are consumed, so an invalid sequence yields one replacement and
      // the scan resumes after it.
      const auto cp = utf8::decode(text, i);
      if (cp.valid)
        out += text.substr(i, cp.length);
      else
        out += "\xEF\xBF\xBD";
      i += cp.length;
      continue;
    }
    ++i;
    if (const auto escaped = short_escape(c); !escaped.empty()) {
      out += escaped;
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20) {
      out += "\\u00";
      append_hex(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest text of any float fits easily in 32 bytes, so to_chars does not run out of room.
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out += text;
  // Whole numbers keep a fractional part, as nlohmann writes floating-point values.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void Writer::before_value() {
  // The value follows the colon, not a comma; the key already marked its container as holding a
  // value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value outside any container takes no comma.
  if (written_.empty()) return;
  if (written_.back()) out_ += ',';
  written_.back() = true;
}

Writer& Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  written_.push_back(false);
  return *this;
}

Writer& Writer::close(char bracket) {
  out_ += bracket;
  // No before_value here: a closing bracket never takes a comma.
  written_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
  return *this;
}

Writer& Writer::null() {
  return raw("null");
}

Writer& Writer::boolean(bool value) {
  return raw(value ? "true" : "false");
}

Writer& Writer::number(float value) {
  before_value();
  append_float(out_, value);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

}  // namespace framework::json_writer
