// search: looks through a folder of a grant, and the folders below it, for items whose name holds a text,
// for text files whose content holds a text, or both. Bounded in every dimension: hits, entries examined,
// depth, bytes of each file and bytes in all.
//
// The walk enters folders by handle (one component at a time, never through a link) and opens files from
// their folder's handle without following links and without blocking; only regular files are read, and no
// more of each than the size it was judged by. Runs on the calling thread (the command's task); no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/local_files/ops.h"

namespace wexo_desktop::core::local_files::ops {

inline constexpr std::uint32_t DEFAULT_HITS = 50;
inline constexpr std::uint32_t MAX_HITS = 200;
inline constexpr std::size_t MAX_QUERY_BYTES = 200;
inline constexpr std::size_t MAX_EXAMINED = 20000;
inline constexpr std::size_t MAX_DEPTH = 11;
inline constexpr std::uint64_t MAX_FILE_BYTES = 2 * 1024 * 1024;
inline constexpr std::uint64_t MAX_READ_BYTES = 64 * 1024 * 1024;

struct Hit {
  Entry entry;
  std::optional<std::string> snippet;  // hits found by content only
};

struct SearchResult {
  std::string path;  // display path of the searched folder
  std::vector<Hit> hits;
  bool capped = false;  // stopped early, or skipped content for lack of budget
};

nlohmann::json to_json(const Hit& hit);
nlohmann::json to_json(const SearchResult& result);

// Whether a file's last extension, lower-cased in ASCII, is one of the text kinds searched by content.
bool text_extension(std::string_view name);

// The text around a match in lower-cased text `text`: from the 61st character before `at` to the 80th after
// `end`, white space runs as one space, "…" where it was cut. `text` may be a window of a longer text
// holding all those characters: `starts_text` and `ends_text` say whether it reaches the longer text's ends.
std::string snippet(std::string_view text, std::size_t at, std::size_t end, bool starts_text = true,
                    bool ends_text = true);

// Refuses with invalid_request when both queries are absent or blank, or one is over 200 bytes once trimmed
// and lower-cased; the resolver's refusals; not_a_folder when the path is not a folder.
ReplyResult<SearchResult> search(paths::Roots roots, std::string_view path,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& content, std::uint32_t limit);

}  // namespace wexo_desktop::core::local_files::ops
