// URL serialisation and the standard's getters.
#include "framework/url/url.h"

#include <charconv>
#include <string>

#include "framework/url/detail.h"

namespace framework::url {
namespace {

// A uint16 has at most five digits, so eight bytes hold any port; ':' goes first, then the digits.
void append_port(std::string& out, std::uint16_t port) {
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, port);
  out += ':';
  out.append(buf, r.ptr);
}

}  // namespace

std::string Origin::serialize() const {
  std::string out;
  // The extra 6 covers ':' and up to five port digits.
  out.reserve(scheme.size() + 3 + host.size() + 6);
  out += scheme;
  out += "://";
  out += host;
  if (port) append_port(out, *port);
  return out;
}

bool Url::is_special() const {
  return static_cast<detail::SchemeType>(scheme_type_) != detail::SchemeType::other;
}

std::string Url::serialize_without_fragment() const {
  std::string out;
  out.reserve(scheme_.size() + username_.size() + password_.size() + (host_ ? host_->size() : 0) +
              path_.size() + (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) + 16);
  out += scheme_;
  out += ':';
  if (host_) {
    out += "//";
    // The user name is written whenever there are credentials; ':' and the password only when the
    // password is non-empty.
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) append_port(out, *port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // Without it a first empty segment would read back as a host.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  return out;
}

std::string Url::href() const {
  std::string out = serialize_without_fragment();
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::optional<Origin> Url::tuple_origin() const {
  switch (static_cast<detail::SchemeType>(scheme_type_)) {
    case detail::SchemeType::http:
    case detail::SchemeType::https:
    case detail::SchemeType::ws:
    case detail::SchemeType::wss:
    case detail::SchemeType::ftp:
      return Origin{scheme_, host_.value_or(std::string()), port_};
    case detail::SchemeType::file:
      return std::nullopt;
    case detail::SchemeType::other:
      break;
  }
  if (scheme_ == "blob") {
    const auto inner = parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->tuple_origin();
  }
  return std::nullopt;
}

bool Url::has_origin(std::string_view origin) const {
  if (includes_credentials() || !host_) return false;
  if (!origin.starts_with(scheme_)) return false;
  origin.remove_prefix(scheme_.size());
  if (!origin.starts_with("://")) return false;
  origin.remove_prefix(3);
  if (!origin.starts_with(*host_)) return false;
  origin.remove_prefix(host_->size());
  if (!port_) return origin.empty();
  // buf starts with ':' and gets the port digits; for port 8080 the rest of origin must be exactly
  // ":8080".
  char buf[8] = {':'};
  const auto r = std::to_chars(buf + 1, buf + sizeof buf, *port_);
  return origin == std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

std::string Url::origin() const {
  const auto tuple = tuple_origin();
  return tuple ? tuple->serialize() : std::string("null");
}

std::string Url::protocol() const {
  return scheme_ + ':';
}

std::string Url::host() const {
  if (!host_) return {};
  std::string out = *host_;
  if (port_) append_port(out, *port_);
  return out;
}

std::string Url::hostname() const {
  return host_.value_or(std::string());
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

// An empty query gives "" just as an absent one does; query() keeps the difference.
std::string Url::search() const {
  return query_ && !query_->empty() ? '?' + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string();
}

// parsed_base lives until the call returns, so the pointer given to parse stays valid while it
// runs.
std::optional<Url> parse(std::string_view input, std::string_view base) {
  const auto parsed_base = parse(base);
  if (!parsed_base) return std::nullopt;
  return parse(input, &*parsed_base);
}

}  // namespace framework::url
