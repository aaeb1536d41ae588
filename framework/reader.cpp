/*
 * Reads JSON values into typed values and records, and builds the texts for the values it refuses.
 * Each primitive reader checks the JSON type and range, then fails through invalid_type or
 * invalid_value, which both show the value through describe; describe in turn prints floats with
 * float_text and strings with quoted. read_record walks an object's keys or an array's positions
 * against a list of fields, hands each value to the caller's apply callback and stops at the first
 * error. one_of formats the expected names for unknown-field and unknown-variant messages.
 */
#include "framework/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "framework/escape.h"
#include "framework/hex.h"

namespace framework::reader {
namespace {

// A float as the reader's messages show it: the shortest digits that read back to the same double, as plain
// decimals from 1e-5 up to below 1e16 (".0" after a whole number: 2.0, 1000000000000000.0, 0.00001) and in
// exponent form outside that range (1e23, 1.5e-7, 5e-324).
std::string float_text(double d) {
  // NaN and the infinities have no digits to lay out, so they are printed as words before any
  // formatting.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in exponent form: "-d.ddde+xx".
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to the same
  // double, e.g. 1234.5 becomes "1.2345e+03"; the scientific form always carries an 'e'.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, res.ptr);
  std::string out;
  if (text.front() == '-') {
    out = "-";
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent = text.substr(e + 1);
  // from_chars accepts a leading '-' but not '+', so "+03" must lose its sign to read as 3.
  if (exponent.front() == '+') exponent.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp10);

  // The value is 0.<digits> times 10 to the power `point`.
  const int length = static_cast<int>(digits.size());
  // Example: "1.2345e+03" gives digits "12345" and exp10 3, so point is 4 and the second branch
  // prints "1234.5". For "2e+00", point 1 equals length 1, so the first branch prints "2.0".
  const int point = exp10 + 1;
  if (point >= length && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Example: 1e-5 has exp10 -5 and point -4, so four zeros follow "0." before the digit 1,
    // giving "0.00001"; at point -5 the else branch takes over.
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    // The exponent shown is point - 1 because the digits are rewritten as d.ddd. Example: 1.5e-7
    // has point -6 and prints "1.5e-7", and 1e16 has point 17 and prints "1e16".
    out += "e" + std::to_string(point - 1);
  }
  return out;
}

// Escapes a text as a quoted debug string: \" \\ \n \r \t \0 and \u{..} for other controls.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Characters that short_escape has a two-character escape for are written as it gives them;
    // the remaining controls fall through to the branches below.
    if (const auto escaped = short_escape(c); !escaped.empty()) {
      out += escaped;
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10) out += hex_digit(c >> 4);
      out += hex_digit(c & 15);
      out += "}";
    } else {
      out += ch;
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Non-negative integers are kept as unsigned and negative ones as signed, so both cases are
    // needed to print every integer without a wrong sign.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown";
  }
}

Error invalid_type(const Json& value, std::string_view expected) {
  return Error{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

Error invalid_value(const Json& value, std::string_view expected) {
  return Error{"invalid value: " + describe(value) + ", expected " + std::string(expected)};
}

std::string one_of(const std::vector<std::string_view>& names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return tick(names[0]);
  // Example: {"a","b","c"} gives "one of `a`, `b`, `c`", and {"a","b"} gives "`a` or `b`".
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

namespace {
template <class U>
Result<U> read_unsigned(const Json& value, std::string_view name) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // Example: 256 read as u8 fails with "invalid value: integer `256`, expected u8". Floats, even
    // whole ones such as 1.0, reach the type error at the end.
    if (v > std::numeric_limits<U>::max()) return fail(invalid_value(value, name));
    return static_cast<U>(v);
  }
  // JSON's -0 is the integer zero; the parser keeps it as a signed 0.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return U{0};
  if (value.is_number_integer()) return fail(invalid_value(value, name));  // negative
  return fail(invalid_type(value, name));
}
}  // namespace

Result<std::uint8_t> read_u8(const Json& value) {
  return read_unsigned<std::uint8_t>(value, "u8");
}
Result<std::uint32_t> read_u32(const Json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> read_u64(const Json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

Result<std::int64_t> read_i64(const Json& value) {
  // An unsigned JSON value also counts as an integer, so it is excluded here and range-checked
  // below. Values above 2^63-1 fail as an invalid value.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(invalid_value(value, "i64"));
    return static_cast<std::int64_t>(v);
  }
  return fail(invalid_type(value, "i64"));
}

Result<double> read_f64(const Json& value) {
  // Any number is accepted, so integers are converted to double here as well.
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<std::size_t> read_variant(const Json& value, const std::vector<std::string_view>& names) {
  if (value.is_object()) {
    if (value.size() != 1) return fail(invalid_value(value, "map with a single key"));
    const auto& key = value.begin().key();
    // The object form is accepted only as {"<name>": null}, as a unit variant with no data.
    if (!value.begin().value().is_null()) return fail(invalid_type(value.begin().value(), "unit variant"));
    for (std::size_t i = 0; i < names.size(); ++i)
      if (key == names[i]) return i;
    return fail(Error{"unknown variant `" + key + "`, expected " + one_of(names)});
  }
  if (!value.is_string()) return fail(invalid_type(value, "variant identifier"));
  const auto& s = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (s == names[i]) return i;
  return fail(Error{"unknown variant `" + s + "`, expected " + one_of(names)});
}

namespace detail {

std::optional<Error> read_record(const Json& value, const RecordName& name,
                                 const std::vector<FieldInfo>& fields, UnknownKeys unknown,
                                 std::size_t array_offset,
                                 const std::function<std::optional<Error>(std::size_t, const Json&)>& apply) {
  // The name appears as, for example, "struct SessionAuthRequest" in the length and type errors.
  const std::string full = name.kind + " " + name.name;
  if (value.is_object()) {
    // nlohmann::json objects keep keys in ascending byte order, which is the order problems are reported in.
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == key) index = i;
      if (index == fields.size()) {
        if (unknown == UnknownKeys::Ignore) continue;
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        if (names.empty()) return Error{"unknown field `" + key + "`, there are no fields"};
        return Error{"unknown field `" + key + "`, expected " + one_of(names)};
      }
      seen[index] = true;
      const Json& v = it.value();
      // A null Optional field is skipped, but it was already marked as seen, so it never counts as
      // missing.
      if (v.is_null() && fields[index].presence == Presence::Optional) continue;
      if (auto e = apply(index, v)) return e;
    }
    // Missing required fields are checked only after every key was read, so an error from an
    // unknown key or a bad value is reported first. Absent Default and Optional fields keep the
    // initial record's values.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].presence == Presence::Required)
        return Error{"missing field `" + std::string(fields[i].name) + "`"};
    return std::nullopt;
  }
  if (value.is_array()) {
    // Example: 3 elements with offset 1 give 2; an offset past the end gives 0 and does not
    // underflow.
    const std::size_t given = value.size() - std::min(value.size(), array_offset);
    const std::size_t count = fields.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= given) {
        if (fields[i].presence == Presence::Required) {
          // Example: 2 given against 3 fields whose third is required gives "invalid length 2,
          // expected struct X with 3 elements". Missing trailing fields that are not required are
          // simply left out.
          return Error{"invalid length " + std::to_string(given) + ", expected " + full + " with " +
                       std::to_string(count) + (count == 1 ? " element" : " elements")};
        }
        continue;
      }
      const Json& v = value[array_offset + i];
      if (v.is_null() && fields[i].presence == Presence::Optional) continue;
      if (auto e = apply(i, v)) return e;
    }
    // Surplus elements are reported only after all declared fields were applied without error.
    if (given > count)
      return Error{"invalid length " + std::to_string(given) + ", expected fewer elements in array"};
    return std::nullopt;
  }
  return invalid_type(value, full);
}

}  // namespace detail
}  // namespace framework::reader
