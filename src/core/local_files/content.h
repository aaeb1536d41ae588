// Looking for a lower-cased text in a file's lower-cased content without lower-casing all of it. Places
// that may match are found by a byte search: for the longest part of the query whose bytes the text holds
// as they are (ASCII letters in either case); else for one character of the query in each of its few
// forms; else, once the file is folded in place by a fold that keeps byte positions (fold_same_length), for
// the longest part that only its own bytes can become. Only around each place found is the text lower-
// cased in full, to check the whole query and to cut the snippet. The
// hits and snippets are those of lower-casing the whole text and looking there. Any thread; a query is
// read-only once made.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

  enum class Way {
    raw,            // a part of the query found in the text as it is
    one_character,  // one character of the query, in any of its few forms
    folded,         // a part of the query found in the text once folded
    whole,          // the whole text lower-cased
  };
  std::string query_;
  Way way_ = Way::whole;
  Part raw_strict_, raw_loose_;  // Way::raw: in text with or without U+0130 and the Kelvin sign
  Part character_;               // Way::one_character
  std::vector<std::string> forms_;
  Part strict_, loose_;  // Way::folded
  FoldFilter filter_;
};

}  // namespace wexo_desktop::core::local_files::ops
