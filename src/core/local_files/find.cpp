#include "core/local_files/find.h"

#include <cstdint>
#include <cstring>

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
  if (fold == FoldAscii::No) return std::memcmp(at, query.data(), query.size()) == 0;
  for (std::size_t j = 0; j < query.size(); ++j)
    if (fold_byte(at[j]) != static_cast<unsigned char>(query[j])) return false;
  return true;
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

// Compares the query's first and last bytes with 32 places at once (both cases of a letter when folding)
// and checks only the places where both agree.
std::size_t find_lowered(std::string_view text, std::string_view query, FoldAscii fold) {
  const std::size_t m = query.size();
  if (m == 0) return 0;
  if (text.size() < m) return std::string_view::npos;
  const std::size_t last_start = text.size() - m;
  const auto upper = [fold](char c) {
    const auto b = static_cast<unsigned char>(c);
    return fold == FoldAscii::Yes && b >= 'a' && b <= 'z' ? static_cast<unsigned char>(b - 32) : b;
  };
  const Bytes first = splat(static_cast<unsigned char>(query.front())),
              first_up = splat(upper(query.front()));
  const Bytes last = splat(static_cast<unsigned char>(query.back())), last_up = splat(upper(query.back()));
  const auto candidates = [&](std::size_t at) {
    const Bytes a = load(text.data() + at);
    const Bytes b = load(text.data() + at + m - 1);
    return reinterpret_cast<Bytes>((a == first) | (a == first_up)) &
           reinterpret_cast<Bytes>((b == last) | (b == last_up));
  };
  const auto check = [&](Bytes both, std::size_t at) -> std::size_t {
    for (std::size_t k = 0; k < kLanes; ++k)
      if (both[k] && matches_at(text.data() + at + k, query, fold)) return at + k;
    return std::string_view::npos;
  };
  std::size_t i = 0;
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

}  // namespace wexo_desktop::core::local_files
