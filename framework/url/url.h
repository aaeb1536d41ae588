// WHATWG URL parsing and serialisation: the one URL parser of the framework.
//
// parse() follows the URL standard's basic URL parser (no state override): special and non-special
// schemes, IPv4/IPv6/opaque/domain hosts (domain to ASCII through libidn2, non-transitional), the
// percent-encode sets, default-port elision, file URLs with Windows drive letters. Every function here is
// pure and callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace framework::url {

// What a URL's host is. `none` means the URL has no host (null in the standard).
enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6, opaque, empty };

// A tuple origin (scheme, host, port); the port is absent when it is the scheme's default.
struct Origin {
  std::string scheme;
  std::string host;  // serialised host
  std::optional<std::uint16_t> port;

  // scheme "://" host, and ":" port when there is one.
  std::string serialize() const;
  bool operator==(const Origin&) const = default;
};

class Url {
 public:
  Url() = default;

  // The standard's getters (the URL API's attribute values).
  std::string href() const;
  std::string origin() const;  // "null" for opaque origins
  std::string protocol() const;
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  std::string host() const;
  std::string hostname() const;
  std::string port() const;
  std::string pathname() const { return path_; }
  std::string search() const;
  std::string hash() const;

  // Typed access to the URL record.
  std::string_view scheme() const { return scheme_; }
  bool is_special() const;
  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
  HostKind host_kind() const { return host_kind_; }
  // The serialised host (IPv6 in brackets); absent when the URL has no host, "" for the empty host.
  const std::optional<std::string>& serialized_host() const { return host_; }
  // The port; absent when none was written or it is the scheme's default.
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  // The serialised path: the opaque path itself, or "/" before each segment.
  std::string_view path() const { return path_; }
  // Query and fragment without their "?" / "#"; absent versus empty is kept.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The tuple origin; absent for an opaque origin (which equals no other origin).
  std::optional<Origin> tuple_origin() const;
  // Whether the URL has no user name or password, has a host, and scheme "://" host (and ":" port when it
  // names one that is not the scheme's default) is `origin` byte for byte. Unlike tuple_origin(), it also
  // reads the origin of a URL whose scheme is not special, such as an app's own scheme.
  bool has_origin(std::string_view origin) const;
  // href without the fragment.
  std::string serialize_without_fragment() const;

  bool operator==(const Url&) const = default;

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::none;
  std::uint8_t scheme_type_ = 0;  // detail::SchemeType
  bool opaque_path_ = false;
};

// Parses input, relative to base when given. Absent when the input is not a valid URL.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// Parses input as an absolute URL, relative to base text; absent when base or input fails.
std::optional<Url> parse(std::string_view input, std::string_view base);

// Percent-decodes text: "%" and two hex digits become that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view in);
// As percent_decode, but absent when some "%" is not followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view in);

}  // namespace framework::url
