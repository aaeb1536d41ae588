/*
 * Pure string helpers for slash-separated paths, with no file system access. components splits a
 * path into its non-empty pieces, and is_within, components_below, relative_below, same_path and
 * last_name all compare or slice those lists, so doubled or trailing slashes never change a
 * result. join adds a slash only when the base lacks one.
 */
#include "core/local_files/text.h"

#include <iterator>

namespace wexo_desktop::core::local_files {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::distance(framework::utf8::code_points(text)));
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty pieces are skipped: "/a//b/" yields a and b.
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool is_within(std::string_view path, std::string_view base) {
  // An absolute path and a relative one never contain each other, and an empty side gives false.
  if (path.empty() || base.empty() || (path[0] == '/') != (base[0] == '/')) return false;
  const auto p = components(path);
  const auto b = components(base);
  // Example: "/a/bc" against "/a/b" compares "bc" with "b" and gives false.
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

std::vector<std::string_view> components_below(std::string_view path, std::string_view base) {
  auto p = components(path);
  const auto skip = components(base).size();
  // When the base has as many components as the path or more, the result is empty, as for the base
  // itself.
  if (skip >= p.size()) return {};
  return {p.begin() + static_cast<std::ptrdiff_t>(skip), p.end()};
}

std::string relative_below(std::string_view path, std::string_view base) {
  std::string out;
  for (auto part : components_below(path, base)) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  // Example: "/a/b/" and "/a//b" both split to a, b and compare equal.
  return !a.empty() && !b.empty() && (a[0] == '/') == (b[0] == '/') && components(a) == components(b);
}

std::string_view last_name(std::string_view path) {
  const auto parts = components(path);
  return parts.empty() ? std::string_view() : parts.back();
}

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  // join("/", "x") and join("", "x") both give "/x".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace wexo_desktop::core::local_files
