// Semantic versions (major.minor.patch, an optional pre-release and build part), compared by their
// precedence: numbers by value, a pre-release before its release, build parts ignored. Pure; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace framework::updater {

class SemVer {
 public:
  // Reads a version such as "1.2.3", "1.2.3-rc.1" or "1.2.3+build.5". Refuses leading zeros in numbers,
  // empty identifiers, numbers past 64 bits and any other character, with "`<text>` is not a semantic
  // version".
  static Result<SemVer> parse(std::string_view text);

  std::uint64_t major() const { return major_; }
  std::uint64_t minor() const { return minor_; }
  std::uint64_t patch() const { return patch_; }
  // The text it was read from.
  const std::string& text() const { return text_; }

  // Precedence order; versions differing only in their build part are equivalent.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }

 private:
  std::uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::vector<std::string> pre_;
  std::string text_;
};

}  // namespace framework::updater
