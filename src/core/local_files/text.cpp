#include "core/local_files/text.h"

#include <glib.h>

namespace wexo_desktop::core::local_files {

std::string to_text(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned lower_bound = 0x80, upper_bound = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lower_bound = 0xA0;
      if (c == 0xED) upper_bound = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lower_bound = 0x90;
      if (c == 0xF4) upper_bound = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool whole = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= n) {
        whole = false;
        break;
      }
      const auto b = static_cast<unsigned char>(in[j]);
      if (b < lower_bound || b > upper_bound) {
        whole = false;
        break;
      }
      lower_bound = 0x80;
      upper_bound = 0xBF;
    }
    if (whole) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::string lower(std::string_view text) {
  gchar* down = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = down ? down : "";
  g_free(down);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool is_within(std::string_view path, std::string_view base) {
  if (path.empty() || base.empty() || (path[0] == '/') != (base[0] == '/')) return false;
  const auto p = components(path);
  const auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

std::vector<std::string_view> components_below(std::string_view path, std::string_view base) {
  auto p = components(path);
  const auto skip = components(base).size();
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
  return !a.empty() && !b.empty() && (a[0] == '/') == (b[0] == '/') && components(a) == components(b);
}

std::string_view last_name(std::string_view path) {
  const auto parts = components(path);
  return parts.empty() ? std::string_view() : parts.back();
}

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace wexo_desktop::core::local_files
