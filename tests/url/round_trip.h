// The parser's round-trip property, shared by the unit tests and the fuzz target: a URL that parses,
// serialised and parsed again, gives the same URL.
#pragma once

#include <string>
#include <string_view>

#include "framework/url/url.h"

namespace url_testing {

// Empty when the property holds for input (or input does not parse), else a description of the fault.
inline std::string round_trip_error(std::string_view input, const framework::url::Url* base = nullptr) {
  const auto first = framework::url::parse(input, base);
  if (!first) return {};
  const std::string href = first->href();
  const auto second = framework::url::parse(href);
  if (!second) return "the serialisation does not parse: " + href;
  if (!(*second == *first))
    return "parsing the serialisation changes the URL: " + href + " -> " + second->href();
  if (second->href() != href) return "the serialisation is not stable: " + href + " -> " + second->href();
  return {};
}

}  // namespace url_testing
