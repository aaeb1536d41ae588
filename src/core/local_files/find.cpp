/*
 * Scans byte strings sixteen at a time with GCC vector extensions: a high-bit test for ASCII, an
 * in-place fold of A to Z, and searches for a query or for any of a few same-length patterns. The
 * searches compare only two chosen bytes per starting place across a whole vector and run the full
 * comparison only in lanes where both agree. The last starting places are finished one by one, so
 * no load reads past the text. Nothing here keeps state.
 */
#include "core/local_files/find.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace wexo_desktop::core::local_files {
namespace {

using Bytes = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 16;

Bytes load(const char* at) {
  Bytes v;
  std::memcpy(&v, at, kLanes);
  return v;
}

Bytes splat(unsigned char c) {
  Bytes v;
  for (std::size_t k = 0; k < kLanes; ++k) v[k] = c;
  return v;
}

Bytes fold_lanes(Bytes v) {
  // Bytes are unsigned, so v - 'A' wraps below 'A' and only 'A' to 'Z' give under 26; true lanes
  // are all ones, masked to 0x20 and added. 'G' (0x47) gives 6 and becomes 0x67; '@' wraps to 255
  // and is kept; bytes from 0x80 up never change.
  return v + (reinterpret_cast<Bytes>((v - 'A') < 26) & 0x20);
}

bool any_lane(Bytes v) {
  std::uint64_t halves[2];
  std::memcpy(halves, &v, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

unsigned char fold_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

bool matches_at(const char* at, std::string_view query, FoldAscii fold) {
  // With folding only the text side is lower-cased, so a capital letter in the query can never
  // match.
  if (fold == FoldAscii::No) return std::memcmp(at, query.data(), query.size()) == 0;
  for (std::size_t j = 0; j < query.size(); ++j)
    if (fold_byte(at[j]) != static_cast<unsigned char>(query[j])) return false;
  return true;
}

// How common a byte is in text, roughly: letters by their frequency in English, white space and common
// punctuation high, other bytes low.
int commonness(unsigned char b) {
  static constexpr std::string_view kByFrequency = " etaoinsrhldcumfpgwybvkxjqz";
  if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
  const auto at = kByFrequency.find(static_cast<char>(b));
  // The list gives space 100, 'e' 99 and so on down to 'z' at 74; capitals count as their small
  // letter.
  if (at != std::string_view::npos) return 100 - static_cast<int>(at);
  if (b == '\n' || b == '.' || b == ',' || b == '\t' || (b >= '0' && b <= '9')) return 60;
  return b >= 0x80 ? 40 : 10;
}

// Two different places of the query whose bytes are the least common (the first and last for one byte).
std::pair<std::size_t, std::size_t> rarest_pair(std::string_view query) {
  std::size_t a = 0, b = query.size() - 1;
  // With one or two bytes both ends are used, the same place twice for one byte. Only find_lowered
  // calls this, after turning away an empty query, since size() - 1 would wrap.
  if (query.size() < 3) return {a, b};
  std::vector<std::size_t> order(query.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Stable, so among equally rare bytes the earlier place comes first. For "fox", x ranks 77 and f
  // 85, giving places 0 and 2.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return commonness(static_cast<unsigned char>(query[x])) <
           commonness(static_cast<unsigned char>(query[y]));
  });
  return std::minmax(order[0], order[1]);
}

}  // namespace

bool is_ascii(std::string_view bytes) {
  Bytes any{};
  std::size_t i = 0;
  for (; i + 4 * kLanes <= bytes.size(); i += 4 * kLanes) {
    any |= load(bytes.data() + i) | load(bytes.data() + i + kLanes) | load(bytes.data() + i + 2 * kLanes) |
           load(bytes.data() + i + 3 * kLanes);
  }
  for (; i + kLanes <= bytes.size(); i += kLanes) any |= load(bytes.data() + i);
  // The high bit of all full vectors is tested once after they are ORed together; only a tail
  // shorter than 16 bytes is tested byte by byte. An empty input counts as ASCII.
  if (any_lane(any & 0x80)) return false;
  for (; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  return true;
}

void lower_ascii(char* data, std::size_t size) {
  std::size_t i = 0;
  for (; i + kLanes <= size; i += kLanes) {
    const Bytes v = fold_lanes(load(data + i));
    std::memcpy(data + i, &v, kLanes);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(fold_byte(data[i]));
}

// Compares two of the query's bytes with 32 places at once (both cases of a letter when folding) and checks
// only the places where both agree. The two are the rarest in common text, by a rough rank of bytes.
std::size_t find_lowered(std::string_view text, std::string_view query, FoldAscii fold) {
  const std::size_t m = query.size();
  if (m == 0) return 0;
  if (text.size() < m) return std::string_view::npos;
  const std::size_t last_start = text.size() - m;
  const auto upper = [fold](char c) {
    const auto b = static_cast<unsigned char>(c);
    return fold == FoldAscii::Yes && b >= 'a' && b <= 'z' ? static_cast<unsigned char>(b - 32) : b;
  };
  const auto [p, q] = rarest_pair(query);
  const Bytes first = splat(static_cast<unsigned char>(query[p])), first_up = splat(upper(query[p]));
  const Bytes last = splat(static_cast<unsigned char>(query[q])), last_up = splat(upper(query[q]));
  const auto candidates = [&](std::size_t at) {
    const Bytes a = load(text.data() + at + p);
    const Bytes b = load(text.data() + at + q);
    // Lane k is a candidate only when text[at+k+p] and text[at+k+q] both equal the query's bytes
    // at p and q, in either case when folding.
    return reinterpret_cast<Bytes>((a == first) | (a == first_up)) &
           reinterpret_cast<Bytes>((b == last) | (b == last_up));
  };
  const auto check = [&](Bytes both, std::size_t at) -> std::size_t {
    for (std::size_t k = 0; k < kLanes; ++k)
      if (both[k] && matches_at(text.data() + at + k, query, fold)) return at + k;
    return std::string_view::npos;
  };
  std::size_t i = 0;
  // A block of 32 starts is taken only when its last start, i + 31, is at most last_start, so the
  // farthest load ends at text.size() - 1. Lanes are checked in order, low half first, so the
  // first hit is the earliest place.
  for (; i + 2 * kLanes <= last_start + 1; i += 2 * kLanes) {
    const Bytes low = candidates(i);
    const Bytes high = candidates(i + kLanes);
    if (!any_lane(low | high)) continue;
    if (auto at = check(low, i); at != std::string_view::npos) return at;
    if (auto at = check(high, i + kLanes); at != std::string_view::npos) return at;
  }
  for (; i + kLanes <= last_start + 1; i += kLanes)
    if (auto at = check(candidates(i), i); at != std::string_view::npos) return at;
  for (; i <= last_start; ++i)
    if (matches_at(text.data() + i, query, fold)) return i;
  return std::string_view::npos;
}

std::size_t find_any(std::string_view text, std::span<const std::string> patterns) {
  const std::size_t m = patterns.front().size();
  // The first pattern's length is used for every pattern, so the span must hold at least one.
  if (text.size() < m) return std::string_view::npos;
  const std::size_t last_start = text.size() - m;
  const auto matches = [&](std::size_t at) {
    for (const auto& p : patterns)
      if (std::memcmp(text.data() + at, p.data(), m) == 0) return true;
    return false;
  };
  // The first and last bytes of each pattern against sixteen places at once; the rest only where they
  // agree.
  std::size_t i = 0;
  for (; i + kLanes <= last_start + 1; i += kLanes) {
    const Bytes a = load(text.data() + i);
    // b is loaded at i + m - 1, so lane k holds the byte where a match starting at i + k would
    // end.
    const Bytes b = load(text.data() + i + m - 1);
    Bytes both{};
    for (const auto& p : patterns)
      both |= reinterpret_cast<Bytes>(a == static_cast<unsigned char>(p.front())) &
              reinterpret_cast<Bytes>(b == static_cast<unsigned char>(p.back()));
    if (!any_lane(both)) continue;
    for (std::size_t k = 0; k < kLanes; ++k)
      if (both[k] && matches(i + k)) return i + k;
  }
  for (; i <= last_start; ++i)
    if (matches(i)) return i;
  return std::string_view::npos;
}

}  // namespace wexo_desktop::core::local_files
