// The basic URL parser's state machine. States that only scan (authority, host, port, path segments,
// query, fragment) take their whole run of input at once instead of one code point per step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/url/detail.h"
#include "framework/url/url.h"

namespace framework::url {

using detail::SchemeType;

// Parses one input into the Url it was given. run() cleans the input once, then loops over states;
// each state method reads in_ from p_, advances p_ and returns the next state until done or
// failure. Fields are written straight into url_ as parsing goes.
class Parser {
 public:
  // url_ is held by reference and must outlive the parser; base may be null, and the states that
  // read base_ are reached only when it is not.
  Parser(Url& url, const Url* base) : url_(url), base_(base) {}

  bool run(std::string_view input);

 private:
  enum class State : std::uint8_t {
    scheme_start,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
    done,
    failure,
  };
  // Returned by at() past the end; as an int it cannot equal any byte, since bytes come back as 0
  // to 255.
  static constexpr int END = -1;

  // The unsigned char cast makes a byte such as 0xC3 read as 195, not as a negative value, so only
  // a position past the end yields END.
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : END; }
  int cur() const { return at(p_); }
  SchemeType type() const { return static_cast<SchemeType>(url_.scheme_type_); }
  bool special() const { return type() != SchemeType::other; }
  bool base_is_file() const {
    return base_ && static_cast<SchemeType>(base_->scheme_type_) == SchemeType::file;
  }
  void set_scheme(std::string_view scheme, SchemeType t) {
    url_.scheme_.assign(scheme);
    url_.scheme_type_ = static_cast<std::uint8_t>(t);
  }
  // Copies user name, password, host, host kind and port but not path or query; base_ must be
  // non-null.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }
  bool starts_with_drive_letter(std::size_t i) const;
  void shorten_path();
  // Takes the base's path and query; "?" starts a new query, "#" a fragment, the end finishes. nullopt:
  // the input goes on as a path relative to the base's (its query dropped).
  std::optional<State> after_base_path(int c);
  // At `c`: "?" starts a new query, "#" a fragment, the end finishes; nullopt for any other.
  std::optional<State> query_fragment_or_end(int c);

  State scheme_start();
  State no_scheme();
  State relative();
  State relative_slash();
  State authority();
  State host_and_port(std::size_t colon, std::size_t end);
  State file();
  State file_slash();
  State file_host();
  State path_start();
  State path();
  State opaque_path();
  State query();
  State fragment();

  Url& url_;
  const Url* base_;
  std::string_view in_;
  // Owns the input when tabs or newlines had to be removed; in_ then views this string.
  std::string cleaned_;
  // Read position in in_; the state methods move it forward.
  std::size_t p_ = 0;
};

namespace {

// Two characters: an ASCII letter, then ':' or '|'; "C|" and "c:" both match.
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && detail::is_class(s[0], detail::ALPHA) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) {
  return is_drive_letter(s) && s[1] == ':';
}

// Matches "%2e" or "%2E": OR-ing 0x20 folds 'E' into 'e'.
bool is_encoded_dot(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}

bool is_single_dot(std::string_view s) {
  return s == "." || is_encoded_dot(s);
}

// Chosen by length: 2 is "..", 4 is ".%2e" or "%2e.", 6 is "%2e%2e", with the hex in either case.
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && is_encoded_dot(s.substr(1))) || (is_encoded_dot(s.substr(0, 3)) && s[3] == '.');
    case 6:
      return is_encoded_dot(s.substr(0, 3)) && is_encoded_dot(s.substr(3));
    default:
      return false;
  }
}

}  // namespace

// A drive letter counts here only when followed by the end, '/', '\\', '?' or '#': "C:/x" and "C:"
// match, "C:x" does not.
bool Parser::starts_with_drive_letter(std::size_t i) const {
  if (i + 2 > in_.size() || !is_drive_letter(in_.substr(i, 2))) return false;
  const int next = at(i + 2);
  return next == END || next == '/' || next == '\\' || next == '?' || next == '#';
}

// Drops the last segment by cutting at the last '/': "/a/b" becomes "/a", and an empty path stays
// empty. A file path that is only a normalized drive letter such as "/C:" is kept, so ".." cannot
// climb above the drive.
void Parser::shorten_path() {
  std::string& path = url_.path_;
  if (type() == SchemeType::file && path.size() == 3 &&
      is_normalized_drive_letter(std::string_view(path).substr(1)))
    return;
  const auto slash = path.rfind('/');
  if (slash != std::string::npos) path.resize(slash);
}

// Trims C0 controls and spaces from both ends, removes every tab and newline anywhere, then drives
// the states from scheme_start; true only when State::done is reached.
bool Parser::run(std::string_view input) {
  std::size_t b = 0;
  std::size_t e = input.size();
  while (b < e && detail::is_class(input[b], detail::C0_OR_SPACE)) ++b;
  while (e > b && detail::is_class(input[e - 1], detail::C0_OR_SPACE)) --e;
  in_ = input.substr(b, e - b);
  // Copies only when there is something to remove; otherwise in_ views the caller's input, which
  // must then outlive run().
  if (detail::has_tab_or_newline(in_)) {
    cleaned_.reserve(in_.size());
    for (char k : in_)
      if (!detail::is_class(k, detail::TAB_OR_NEWLINE)) cleaned_ += k;
    in_ = cleaned_;
  }

  State state = State::scheme_start;
  for (;;) {
    switch (state) {
      case State::scheme_start:
        state = scheme_start();
        break;
      case State::no_scheme:
        state = no_scheme();
        break;
      case State::special_relative_or_authority:
        // Same special scheme as the base: "//" starts an authority, anything else is resolved
        // against the base.
        if (cur() == '/' && at(p_ + 1) == '/') {
          p_ += 2;
          state = State::special_authority_ignore_slashes;
        } else {
          state = State::relative;
        }
        break;
      // Reached after "scheme:/"; a second '/' starts an authority, otherwise the input after the
      // first '/' is the path.
      case State::path_or_authority:
        if (cur() == '/') {
          ++p_;
          state = State::authority;
        } else {
          state = State::path;
        }
        break;
      case State::relative:
        state = relative();
        break;
      case State::relative_slash:
        state = relative_slash();
        break;
      case State::special_authority_slashes:
        if (cur() == '/' && at(p_ + 1) == '/') p_ += 2;
        state = State::special_authority_ignore_slashes;
        break;
      case State::special_authority_ignore_slashes:
        while (cur() == '/' || cur() == '\\') ++p_;
        state = State::authority;
        break;
      case State::authority:
        state = authority();
        break;
      case State::file:
        state = file();
        break;
      case State::file_slash:
        state = file_slash();
        break;
      case State::file_host:
        state = file_host();
        break;
      case State::path_start:
        state = path_start();
        break;
      case State::path:
        state = path();
        break;
      case State::opaque_path:
        state = opaque_path();
        break;
      case State::query:
        state = query();
        break;
      case State::fragment:
        state = fragment();
        break;
      case State::done:
        return true;
      case State::failure:
        return false;
    }
  }
}

Parser::State Parser::scheme_start() {
  // cur() is END for an empty input, so in_[0] is only read when it exists.
  if (cur() != END && detail::is_class(in_[0], detail::ALPHA)) {
    std::size_t j = 1;
    while (j < in_.size() && detail::is_class(in_[j], detail::SCHEME_CHAR)) ++j;
    if (j < in_.size() && in_[j] == ':') {
      std::string& scheme = url_.scheme_;
      scheme.resize(j);
      for (std::size_t k = 0; k < j; ++k) scheme[k] = detail::to_lower(in_[k]);
      const SchemeType t = detail::scheme_type(scheme);
      url_.scheme_type_ = static_cast<std::uint8_t>(t);
      p_ = j + 1;
      if (t == SchemeType::file) return State::file;
      if (t != SchemeType::other) {
        // A special scheme equal to the base's may be relative to it, as "http:a" against an http
        // base.
        if (base_ && base_->scheme_type_ == url_.scheme_type_) return State::special_relative_or_authority;
        return State::special_authority_slashes;
      }
      if (cur() == '/') {
        ++p_;
        return State::path_or_authority;
      }
      // A non-special scheme with no '/' after ':', as in "mailto:x", takes an opaque path.
      url_.opaque_path_ = true;
      return State::opaque_path;
    }
  }
  url_.scheme_.clear();
  p_ = 0;
  return State::no_scheme;
}

// Without a scheme there must be a base. A base with an opaque path accepts only a fragment: "#x"
// against "mailto:a" gives "mailto:a#x", and ++p_ steps over the '#'.
Parser::State Parser::no_scheme() {
  const int c = cur();
  if (!base_ || (base_->opaque_path_ && c != '#')) return State::failure;
  if (base_->opaque_path_) {
    set_scheme(base_->scheme_, static_cast<SchemeType>(base_->scheme_type_));
    url_.path_ = base_->path_;
    url_.opaque_path_ = true;
    url_.query_ = base_->query_;
    url_.fragment_.emplace();
    ++p_;
    return State::fragment;
  }
  return base_is_file() ? State::file : State::relative;
}

std::optional<Parser::State> Parser::query_fragment_or_end(int c) {
  if (c == '?') {
    url_.query_.emplace();
    ++p_;
    return State::query;
  }
  if (c == '#') {
    url_.fragment_.emplace();
    ++p_;
    return State::fragment;
  }
  if (c == END) return State::done;
  return std::nullopt;
}

std::optional<Parser::State> Parser::after_base_path(int c) {
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  if (auto next = query_fragment_or_end(c)) return next;
  url_.query_.reset();
  return std::nullopt;
}

Parser::State Parser::relative() {
  set_scheme(base_->scheme_, static_cast<SchemeType>(base_->scheme_type_));
  const int c = cur();
  if (c == '/' || (special() && c == '\\')) {
    ++p_;
    return State::relative_slash;
  }
  copy_authority_from_base();
  if (auto next = after_base_path(c)) return *next;
  shorten_path();
  return State::path;
}

Parser::State Parser::relative_slash() {
  const int c = cur();
  if (special() && (c == '/' || c == '\\')) {
    ++p_;
    return State::special_authority_ignore_slashes;
  }
  if (c == '/') {
    ++p_;
    return State::authority;
  }
  copy_authority_from_base();
  return State::path;
}

Parser::State Parser::authority() {
  // One scan finds the end of the authority, the last "@" (everything before it is the user info; earlier
  // "@"s are encoded as part of it) and the first ":" outside brackets after it (the port).
  const bool sp = special();
  std::size_t end = p_;
  std::size_t at_sign = std::string_view::npos;
  std::size_t colon = std::string_view::npos;
  bool inside_brackets = false;
  for (; end < in_.size(); ++end) {
    const char c = in_[end];
    // Characters that are not authority marks cannot end the authority or split it, so they are
    // skipped without further tests.
    if (!detail::is_authority_mark(c)) continue;
    if (c == '/' || c == '?' || c == '#' || (sp && c == '\\')) break;
    if (c == '@') {
      at_sign = end;
      // Resetting colon at each '@' keeps a ':' in the user info from being taken as the port: in
      // "u:p@h:8" the port colon is the one after "h".
      colon = std::string_view::npos;
      inside_brackets = false;
    } else if (c == '[') {
      inside_brackets = true;
    } else if (c == ']') {
      inside_brackets = false;
    } else if (c == ':' && !inside_brackets && colon == std::string_view::npos) {
      colon = end;
    }
  }
  if (at_sign != std::string_view::npos) {
    const std::string_view userinfo = in_.substr(p_, at_sign - p_);
    // The first ':' splits user name from password; later ':'s stay in the password.
    const auto separator = userinfo.find(':');
    detail::append_encoded(url_.username_, userinfo.substr(0, separator), detail::USERINFO);
    if (separator != std::string_view::npos)
      detail::append_encoded(url_.password_, userinfo.substr(separator + 1), detail::USERINFO);
    p_ = at_sign + 1;
    if (p_ == end) return State::failure;
  }
  return host_and_port(colon == std::string_view::npos ? end : colon, end);
}

Parser::State Parser::host_and_port(std::size_t colon, std::size_t end) {
  const bool sp = special();
  const std::string_view host = in_.substr(p_, colon - p_);
  if (host.empty() && (colon < end || sp)) return State::failure;
  if (!detail::parse_host(host, !sp, url_.host_.emplace(), url_.host_kind_)) return State::failure;
  if (colon < end) {
    std::uint32_t port = 0;
    // Checking each step against 65535 keeps the uint32 from overflowing: the largest value
    // multiplied is 65535, and 65535 * 10 + 9 = 655359.
    for (std::size_t q = colon + 1; q < end; ++q) {
      if (!detail::is_class(in_[q], detail::DIGIT)) return State::failure;
      port = port * 10 + static_cast<std::uint32_t>(in_[q] - '0');
      if (port > 65535) return State::failure;
    }
    const std::uint16_t default_port = detail::default_port(type());
    if (colon + 1 < end && !(default_port != 0 && port == default_port))
      url_.port_ = static_cast<std::uint16_t>(port);
  }
  p_ = end;
  return State::path_start;
}

Parser::State Parser::file() {
  set_scheme("file", SchemeType::file);
  url_.host_.emplace();
  url_.host_kind_ = HostKind::empty;
  const int c = cur();
  if (c == '/' || c == '\\') {
    ++p_;
    return State::file_slash;
  }
  if (!base_is_file()) return State::path;
  url_.host_ = base_->host_;
  url_.host_kind_ = base_->host_kind_;
  if (auto next = after_base_path(c)) return *next;
  if (!starts_with_drive_letter(p_))
    shorten_path();
  else
    url_.path_.clear();
  return State::path;
}

Parser::State Parser::file_slash() {
  const int c = cur();
  if (c == '/' || c == '\\') {
    ++p_;
    return State::file_host;
  }
  if (base_is_file()) {
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    if (!starts_with_drive_letter(p_)) {
      // Keep the base's drive letter: its first path segment.
      const std::string_view base_path = base_->path_;
      // Searching from 1 skips the path's leading '/'.
      const auto second = base_path.find('/', 1);
      const std::string_view first = base_path.substr(0, second);
      if (first.size() == 3 && is_normalized_drive_letter(first.substr(1))) url_.path_.assign(first);
    }
  }
  return State::path;
}

Parser::State Parser::file_host() {
  std::size_t end = p_;
  while (end < in_.size()) {
    const char c = in_[end];
    if (c == '/' || c == '\\' || c == '?' || c == '#') break;
    ++end;
  }
  const std::string_view buffer = in_.substr(p_, end - p_);
  // A drive letter where the host would be starts the path instead.
  if (is_drive_letter(buffer)) return State::path;
  if (!buffer.empty()) {
    std::string& host = url_.host_.emplace();
    if (!detail::parse_host(buffer, false, host, url_.host_kind_)) return State::failure;
    // "localhost" becomes the empty host.
    if (host == "localhost") {
      host.clear();
      url_.host_kind_ = HostKind::empty;
    }
  }
  p_ = end;
  return State::path_start;
}

Parser::State Parser::path_start() {
  const int c = cur();
  if (special()) {
    if (c == '/' || c == '\\') ++p_;
    return State::path;
  }
  if (auto next = query_fragment_or_end(c)) return *next;
  if (c == '/') ++p_;
  return State::path;
}

// Reads one segment per pass; '\\' ends a segment only for special schemes. ".." drops the last
// segment and "." adds nothing. When either is the last segment, a '/' is appended: "/a/b/.."
// gives "/a/" and "/a/." gives "/a/".
Parser::State Parser::path() {
  const bool sp = special();
  std::string& path = url_.path_;
  for (;;) {
    const std::size_t start = p_;
    while (p_ < in_.size()) {
      const char c = in_[p_];
      if (c == '/' || c == '?' || c == '#' || (sp && c == '\\')) break;
      ++p_;
    }
    const std::string_view segment = in_.substr(start, p_ - start);
    const int c = cur();
    const bool slash = c == '/' || (sp && c == '\\');
    if (is_double_dot(segment)) {
      shorten_path();
      if (!slash) path += '/';
    } else if (is_single_dot(segment)) {
      if (!slash) path += '/';
    } else if (type() == SchemeType::file && path.empty() && is_drive_letter(segment)) {
      path += '/';
      path += segment[0];
      path += ':';
    } else {
      path += '/';
      detail::append_encoded(path, segment, detail::PATH);
    }
    if (slash) {
      ++p_;
      continue;
    }
    // The segment ended at "?", "#" or the end.
    return *query_fragment_or_end(c);
  }
}

// Everything up to '?' or '#' is the path, with the C0 control set encoded; no segments or dots
// are interpreted.
Parser::State Parser::opaque_path() {
  const std::size_t start = p_;
  while (p_ < in_.size() && in_[p_] != '?' && in_[p_] != '#') ++p_;
  std::string& path = url_.path_;
  detail::append_encoded(path, in_.substr(start, p_ - start), detail::C0_CONTROL);
  const int c = cur();
  if (c == END) return State::done;
  // A space right before "?" or "#" is encoded, so that it is not lost as a trailing space.
  if (!path.empty() && path.back() == ' ') {
    path.pop_back();
    path += "%20";
  }
  return *query_fragment_or_end(c);
}

// The query runs to the first '#'; special schemes use their own encode set. query_ was emplaced
// by query_fragment_or_end, the only way into this state.
Parser::State Parser::query() {
  const auto hash = in_.find('#', p_);
  const std::size_t end = hash == std::string_view::npos ? in_.size() : hash;
  detail::append_encoded(*url_.query_, in_.substr(p_, end - p_),
                         special() ? detail::SPECIAL_QUERY : detail::QUERY);
  if (end == in_.size()) return State::done;
  p_ = end + 1;
  url_.fragment_.emplace();
  return State::fragment;
}

// The rest of the input is the fragment; every path into this state emplaces fragment_ first.
Parser::State Parser::fragment() {
  detail::append_encoded(*url_.fragment_, in_.substr(p_), detail::FRAGMENT);
  return State::done;
}

// The Url is built in place and discarded on failure, so a partly filled record is never returned.
std::optional<Url> parse(std::string_view input, const Url* base) {
  std::optional<Url> result(std::in_place);
  Parser parser(*result, base);
  if (!parser.run(input)) result.reset();
  return result;
}

}  // namespace framework::url
