/*
 * Parses semantic version text and orders versions by precedence. parse cuts off the build part at
 * the first "+" and then the pre-release at the first "-" of what remains. It checks both parts
 * with valid_identifiers and reads exactly three numeric core parts into the fields. The build
 * part is validated but is kept only inside text_. operator<=> compares the three numbers, then
 * compares the pre-release identifiers pair by pair through compare_identifier.
 */
#include "framework/updater/version.h"

#include <algorithm>
#include <charconv>

namespace framework::updater {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits without a leading zero, within 64 bits.
bool read_number(std::string_view s, std::uint64_t& out) {
  // A leading zero is refused only in multi-digit parts: "0" passes and "01" fails.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars reports out of range past 2^64 - 1, so "18446744073709551616" fails here.
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty parts are kept: "1..2" gives {"1", "", "2"} and "" gives {""}, so callers see empty
// identifiers and can refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when `numeric_rule`.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  for (auto id : split(s, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    // Only pre-release identifiers get the numeric rule, so a build part such as "001" is
    // accepted.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  auto refused = [&] { return fail(Error("`" + std::string(text) + "` is not a semantic version")); };
  std::string_view rest = text;
  std::string_view build;
  // The build part is cut first, so a "-" inside it, as in "1.2.3+b-1", is not taken as a
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!valid_identifiers(build, false)) return refused();
  }
  std::string_view pre;
  bool has_pre = false;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
    if (!valid_identifiers(pre, true)) return refused();
  }
  auto core = split(rest, '.');
  SemVer v;
  if (core.size() != 3 || !read_number(core[0], v.major_) || !read_number(core[1], v.minor_) ||
      !read_number(core[2], v.patch_))
    return refused();
  if (has_pre)
    for (auto id : split(pre, '.')) v.pre_.emplace_back(id);
  v.text_ = std::string(text);
  return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major_ <=> other.major_; c != 0) return c;
  if (auto c = minor_ <=> other.minor_; c != 0) return c;
  if (auto c = patch_ <=> other.patch_; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (pre_.empty() && other.pre_.empty()) return std::strong_ordering::equal;
  if (pre_.empty()) return std::strong_ordering::greater;
  if (other.pre_.empty()) return std::strong_ordering::less;
  const auto n = std::min(pre_.size(), other.pre_.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(pre_[i], other.pre_[i]); c != 0) return c;
  // When the shared identifiers are equal, the longer list wins, so "1.0.0-alpha" <
  // "1.0.0-alpha.1".
  return pre_.size() <=> other.pre_.size();
}

}  // namespace framework::updater
