// The strict request reader: reads JSON values into typed records and reports problems with the reader
// texts pages rely on ("missing field `url`", "invalid type: null, expected a string", …).
//
// A record type declares its fields once:
//
//   struct AuthRequest { std::string method; std::optional<std::string> body_hash; bool sign_in = false; };
//   const framework::reader::Record<AuthRequest> kAuthReader{
//       "SessionAuthRequest",
//       {framework::reader::required("method", &AuthRequest::method),
//        framework::reader::optional("bodyHash", &AuthRequest::body_hash),
//        framework::reader::defaulted("signIn", &AuthRequest::sign_in)}};
//   auto request = kAuthReader.read(value);  // Result<AuthRequest>
//
// Objects are read key by key in ascending byte order (unknown keys refused unless the record ignores
// them), then missing required fields are reported in declaration order. Arrays are read position by
// position. Any other value is a type error naming "struct <Name>".
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.h"

namespace framework::reader {

using Json = nlohmann::json;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
// "invalid type: <description>, expected <expected>".
Error invalid_type(const Json& value, std::string_view expected);
// "invalid value: <description>, expected <expected>".
Error invalid_value(const Json& value, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (what follows "expected ").
std::string one_of(const std::vector<std::string_view>& names);

// Primitive readers; each refuses any other JSON type.
Result<std::string> read_string(const Json& value);
Result<bool> read_bool(const Json& value);
Result<std::uint8_t> read_u8(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);
Result<std::uint64_t> read_u64(const Json& value);
Result<std::int64_t> read_i64(const Json& value);
Result<double> read_f64(const Json& value);

// Reads an enumeration written as one of `names`, or as the one-key object {"<name>": null}.
// Returns the index of the name. `what` names the type in messages ("variant identifier").
Result<std::size_t> read_variant(const Json& value, const std::vector<std::string_view>& names);

// The reader used for a member of type T; specialise or overload read_member for own types.
inline Result<std::string> read_member(const Json& v, std::string*) {
  return read_string(v);
}
inline Result<bool> read_member(const Json& v, bool*) {
  return read_bool(v);
}
inline Result<std::uint8_t> read_member(const Json& v, std::uint8_t*) {
  return read_u8(v);
}
inline Result<std::uint32_t> read_member(const Json& v, std::uint32_t*) {
  return read_u32(v);
}
inline Result<std::uint64_t> read_member(const Json& v, std::uint64_t*) {
  return read_u64(v);
}
inline Result<std::int64_t> read_member(const Json& v, std::int64_t*) {
  return read_i64(v);
}
inline Result<double> read_member(const Json& v, double*) {
  return read_f64(v);
}
inline Result<Json> read_member(const Json& v, Json*) {
  return v;
}
template <class T>
Result<std::vector<T>> read_member(const Json& v, std::vector<T>*) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = read_member(item, static_cast<T*>(nullptr));
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

enum class Presence {
  Required,  // must be present; null is a type error
  Default,   // may be absent (keeps the record's default); null is a type error
  Optional,  // may be absent or null, both meaning not given
};

template <class R>
struct Field {
  std::string_view name;
  Presence presence;
  // Reads the value into the record; never called with null for Optional fields.
  std::function<std::optional<Error>(R&, const Json&)> read;
};

// A field read with read_member for the member's type.
template <class R, class T>
Field<R> required(std::string_view name, T R::*member) {
  return {name, Presence::Required, [member](R& r, const Json& v) -> std::optional<Error> {
            auto x = read_member(v, static_cast<T*>(nullptr));
            if (!x) return std::move(x).error();
            r.*member = std::move(*x);
            return std::nullopt;
          }};
}
template <class R, class T>
Field<R> defaulted(std::string_view name, T R::*member) {
  auto f = required(name, member);
  f.presence = Presence::Default;
  return f;
}
template <class R, class T>
Field<R> optional(std::string_view name, std::optional<T> R::*member) {
  return {name, Presence::Optional, [member](R& r, const Json& v) -> std::optional<Error> {
            auto x = read_member(v, static_cast<T*>(nullptr));
            if (!x) return std::move(x).error();
            r.*member = std::move(*x);
            return std::nullopt;
          }};
}
// A field with its own reader (for values with extra rules, such as a token's shape).
template <class R>
Field<R> custom(std::string_view name, Presence presence,
                std::function<std::optional<Error>(R&, const Json&)> read) {
  return {name, presence, std::move(read)};
}

enum class UnknownKeys { Refuse, Ignore };

// How a record is named in messages: "struct X" or "struct variant Op::List".
struct RecordName {
  std::string kind = "struct";
  std::string name;
};

namespace detail {
struct FieldInfo {
  std::string_view name;
  Presence presence;
};
// Reads `value` field by field through `apply(index, value)`, with the record's rules.
std::optional<Error> read_record(const Json& value, const RecordName& name,
                                 const std::vector<FieldInfo>& fields, UnknownKeys unknown,
                                 std::size_t array_offset,
                                 const std::function<std::optional<Error>(std::size_t, const Json&)>& apply);
}  // namespace detail

template <class R>
class Record {
 public:
  Record(std::string name, std::initializer_list<Field<R>> fields, UnknownKeys unknown = UnknownKeys::Refuse)
      : Record(RecordName{"struct", std::move(name)}, fields, unknown) {}
  Record(RecordName name, std::initializer_list<Field<R>> fields, UnknownKeys unknown = UnknownKeys::Refuse)
      : name_(std::move(name)), fields_(fields), unknown_(unknown) {
    for (const auto& f : fields_) info_.push_back({f.name, f.presence});
  }

  // Reads a record from an object or an array of its fields in order.
  Result<R> read(const Json& value, R initial = R{}) const { return read_from(value, 0, std::move(initial)); }

  // As read, for an array whose first `offset` elements were consumed already (a tag).
  Result<R> read_from(const Json& value, std::size_t offset, R initial = R{}) const {
    R record = std::move(initial);
    auto error =
        detail::read_record(value, name_, info_, unknown_, offset,
                            [&](std::size_t i, const Json& v) { return fields_[i].read(record, v); });
    if (error) return fail(std::move(*error));
    return record;
  }

  const RecordName& name() const { return name_; }

 private:
  RecordName name_;
  std::vector<Field<R>> fields_;
  std::vector<detail::FieldInfo> info_;
  UnknownKeys unknown_;
};

}  // namespace framework::reader
