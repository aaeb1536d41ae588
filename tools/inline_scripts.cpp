/*
 * Collects the text of inline scripts by scanning a lower-cased copy of the HTML with one index,
 * `i`. Lowering keeps the length, so each position found in the copy also points into the
 * original. Comments, end tags, doctypes and processing instructions are skipped whole. Each start
 * tag is read through its attributes to find its true end. Script and raw-text elements then jump
 * to their matching end tag. For a script without src, the original-case text between the tags is
 * kept with its newlines normalized.
 */
#include "inline_scripts.h"

#include <cctype>
#include <optional>
#include <set>

namespace pack_bundle {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ends_name(char c) {
  return is_space(c) || c == '/' || c == '>';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      // CR LF becomes one LF and a lone CR becomes LF, so "a\r\nb" and "a\rb" both give "a\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// Position of the end tag "</name" (followed by a space, "/" or ">") at or after from, in lower-cased text.
std::size_t find_end_tag(std::string_view low, std::string_view name, std::size_t from) {
  const std::string needle = "</" + std::string(name);
  // The search resumes at at+1, so "</scriptx" is passed over and a later "</script>" is still
  // found.
  for (std::size_t at = low.find(needle, from); at != std::string_view::npos; at = low.find(needle, at + 1)) {
    const std::size_t after = at + needle.size();
    if (after == low.size() || ends_name(low[after])) return at;
  }
  return std::string_view::npos;
}

struct StartTag {
  std::string name;  // lower case
  bool has_src = false;
  std::size_t end = 0;  // just after its ">"
};

// Reads the start tag at low[at] ("<" and a letter); nullopt when the text ends inside it.
std::optional<StartTag> read_start_tag(std::string_view low, std::size_t at) {
  StartTag tag;
  std::size_t j = at + 1;
  while (j < low.size() && !ends_name(low[j])) ++j;
  tag.name = std::string(low.substr(at + 1, j - at - 1));
  while (true) {
    while (j < low.size() && (is_space(low[j]) || low[j] == '/')) ++j;
    if (j >= low.size()) return std::nullopt;
    if (low[j] == '>') {
      tag.end = j + 1;
      return tag;
    }
    // The first character is taken without a test, so an attribute name can start with "=" and is
    // not read as an empty name.
    const std::size_t name_start = j++;  // a name may begin with "="
    while (j < low.size() && !ends_name(low[j]) && low[j] != '=') ++j;
    if (low.substr(name_start, j - name_start) == "src") tag.has_src = true;
    std::size_t k = j;
    while (k < low.size() && is_space(low[k])) ++k;
    // An attribute with no "=" has no value, and reading goes on from `j`, just after its name.
    if (k >= low.size() || low[k] != '=') continue;
    j = k + 1;
    while (j < low.size() && is_space(low[j])) ++j;
    if (j < low.size() && (low[j] == '"' || low[j] == '\'')) {
      // A quoted value is skipped to its matching quote, so a ">" inside it does not end the tag.
      const std::size_t close = low.find(low[j], j + 1);
      if (close == std::string_view::npos) return std::nullopt;
      j = close + 1;
    } else {
      while (j < low.size() && !is_space(low[j]) && low[j] != '>') ++j;
    }
  }
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  // The content of these elements is skipped whole, so "<script>" inside a textarea is not taken
  // as a script.
  static const std::set<std::string, std::less<>> kRawText = {"style",  "textarea", "title",   "xmp",
                                                              "iframe", "noembed",  "noframes"};
  const std::string low = lower(html);  // same length and positions as html
  std::vector<std::string> scripts;
  std::size_t i = 0;
  // A "<" as the last character ends the scan, since no tag can follow it.
  while ((i = low.find('<', i)) != std::string::npos && i + 1 < low.size()) {
    if (low.compare(i, 4, "<!--") == 0) {
      const std::size_t end = low.find("-->", i + 4);
      // A comment that is never closed takes the rest of the text.
      i = end == std::string::npos ? low.size() : end + 3;
    } else if (low[i + 1] == '/' || low[i + 1] == '!' || low[i + 1] == '?') {
      const std::size_t end = low.find('>', i + 1);  // end tag, doctype, processing instruction
      i = end == std::string::npos ? low.size() : end + 1;
    } else if (!is_alpha(low[i + 1])) {
      ++i;
    } else {
      const std::optional<StartTag> tag = read_start_tag(low, i);
      // The text ends inside a tag, so nothing after it can be a script.
      if (!tag) break;
      i = tag->end;
      if (tag->name != "script" && !kRawText.contains(tag->name)) continue;
      const std::size_t end = find_end_tag(low, tag->name, tag->end);
      // With no end tag, the content runs to the end of the text, and for a script all of it is
      // kept.
      i = end == std::string::npos ? low.size() : end;
      if (tag->name == "script" && !tag->has_src)
        scripts.push_back(normalize_newlines(html.substr(tag->end, i - tag->end)));
    }
  }
  return scripts;
}

}  // namespace pack_bundle
