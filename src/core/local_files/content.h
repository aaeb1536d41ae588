// Looking for a lower-cased text in a file's lower-cased content without lower-casing all of it. The file
// is folded in place, chunk by chunk, by a fold that keeps byte positions (fold_same_length); the longest
// part of the query that only its own bytes can become is looked for with a byte search; and only around
// each place found is the text lower-cased in full, to check the whole query and to cut the snippet. The
// hits and snippets are those of lower-casing the whole text and looking there. Any thread; a query is
// read-only once made.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/local_files/casing.h"

namespace wexo_desktop::core::local_files::ops {

class ContentQuery {
 public:
  // `query`: lower-cased (full_lower), valid UTF-8, not empty.
  explicit ContentQuery(std::string query);

  const std::string& text() const { return query_; }

  // The snippet (ops::snippet) of the first match of the query in the lower-cased text of `bytes` (a file's
  // content, ill-formed UTF-8 taken as U+FFFD); nullopt when it does not occur. `bytes` is changed: folded,
  // and made valid UTF-8 when a place to check was found in ill-formed text.
  std::optional<std::string> find(std::string& bytes) const;

 private:
  // A part of the query, in bytes.
  struct Part {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  std::optional<std::string> match_at(const std::string& text, std::size_t found, const Part& key) const;
  std::optional<std::string> find_lowering_all(std::string& bytes) const;

  std::string query_;
  FoldFilter filter_;  // what the keys can be made of
  bool ascii_keys_ = false;
  Part strict_;  // of characters of the kind FoldClass::kept
  Part loose_;   // also of FoldClass::unless_i_or_kelvin, for text without those two
};

}  // namespace wexo_desktop::core::local_files::ops
