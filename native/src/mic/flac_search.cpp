#include "native/src/mic/flac_search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "native/src/mic/flac_memory.h"
#include "native/src/mic/flac_simd.h"

// 32-byte vectors only travel between always-inlined helpers, so the target-dependent way of passing them
// by value never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace wexo_desktop_native::mic::flac {
namespace {

using simd::I32x8;
using simd::load8;
using simd::store;
using simd::U32x4;
using simd::U32x8;

std::uint32_t zigzag(std::int32_t r) noexcept {
  return static_cast<std::uint32_t>((r << 1) ^ (r >> 31));
}

// Residual of the fixed predictor of that order at position i (i >= order). Samples are 16-bit, so the
// result stays within +-2^19 and 32 bits hold it exactly.
std::int32_t fixed_residual(const std::int32_t* x, std::size_t i, unsigned order) noexcept {
  switch (order) {
    case 0:
      return x[i];
    case 1:
      return x[i] - x[i - 1];
    case 2:
      return x[i] - 2 * x[i - 1] + x[i - 2];
    case 3:
      return x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3];
    default:
      return x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4];
  }
}

// First Rice candidate for `count` residuals summing to `sum`: the bit length of the whole-number mean,
// capped at 14, or 0 when the mean is below 1. Found without dividing: the quotient's bit length is one of
// two values given by the bit lengths of sum and count.
WEXO_FLAC_INLINE unsigned rice_start(std::uint64_t sum, std::uint64_t count) noexcept {
  if (sum < count) return 0;
  auto shift = static_cast<unsigned>(std::bit_width(sum) - std::bit_width(count));
  if (sum < (count << shift)) --shift;
  return std::min(shift + 1, MAX_RICE_PARAMETER);
}

WEXO_FLAC_INLINE unsigned lowest_candidate(unsigned start) noexcept {
  return start > 0 ? start - 1 : 0;
}

// The first window of parameters looked at for a finest partition: two below to one above its first
// candidate, moved to stay within 0..14.
WEXO_FLAC_INLINE unsigned window_low(unsigned start) noexcept {
  return std::min(std::max(start, 2U) - 2, MAX_RICE_PARAMETER - 3);
}

// Exact bits of `count` residuals under parameter k, given their shifted sum.
WEXO_FLAC_INLINE std::uint64_t rice_bits(std::uint64_t shifted, std::uint64_t count, unsigned k) noexcept {
  return shifted + count * (k + 1);
}

struct Rice {
  unsigned parameter;
  std::uint64_t bits;
};

// The parameter of one partition: the first candidate unless the one below is strictly cheaper, then the one
// above only if strictly cheaper than the better of those two. That last never happens: with k0 the first
// candidate and c the count, the sum S is below c * 2^k0, so sum(u >> k0) <= c - 1, and going from k0 to
// k0 + 1 saves sum(ceil((u >> k0) / 2)) <= c - 1 bits of quotients while adding c bits of remainders. The
// candidate above is therefore never costed, and its shifted sum never needed. Written as a selection
// rather than a branch, since the outcome is hard to predict.
WEXO_FLAC_INLINE Rice choose_rice(const std::uint32_t* shifted, unsigned start,
                                  std::uint64_t count) noexcept {
  const unsigned lower = lowest_candidate(start);
  const std::uint64_t at_start = rice_bits(shifted[start], count, start);
  const std::uint64_t at_lower = rice_bits(shifted[lower], count, lower);
  const bool take_lower = at_lower < at_start;
  return {take_lower ? lower : start, take_lower ? at_lower : at_start};
}

// A lower bound, in 1/65536 bits, of the Rice bits of `count` residuals summing to `sum` under any
// parameter, for count a power of two (2^log_count). For every k the bits are at least
// (sum + count) / 2^k + count * k, whose least value over real k is
// count * (log2((sum + count) / count) + log2(ln 2) + 1 / ln 2); log2 is bounded from below by the chord
// between powers of two.
WEXO_FLAC_INLINE std::uint64_t rice_floor_q16(std::uint64_t sum, std::uint64_t count,
                                              unsigned log_count) noexcept {
  constexpr std::uint64_t LOG2_LN2_PLUS_INV_LN2_Q16 = 59894;  // 0.913929..., rounded down
  const std::uint64_t y = sum + count;
  const auto whole = static_cast<unsigned>(std::bit_width(y) - 1);
  const std::uint64_t fraction = ((y << 16) >> whole) - (std::uint64_t{1} << 16);
  return count * ((std::uint64_t{whole} << 16) + fraction - (std::uint64_t{log_count} << 16) +
                  LOG2_LN2_PLUS_INV_LN2_Q16);
}

// Fills in the shifted sums of u[0, size) into row for at least the parameters low..high (high at most 14).
WEXO_FLAC_INLINE void fill_row(std::uint32_t* row, const std::uint32_t* u, std::size_t size, unsigned low,
                               unsigned high) noexcept {
  if (size == 16) {
    // Four parameters at a time, the last group moved down so that it stays within the row.
    for (unsigned k = low; k <= high; k += 4) {
      const unsigned at = std::min(k, MAX_RICE_PARAMETER - 2);
      store(row + at, simd::shifted_sums16(u, at));
    }
    return;
  }
  for (unsigned k = low; k <= high; ++k) {
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < size; ++i) total += u[i] >> k;
    row[k] = total;
  }
}

}  // namespace

SubframeSearch::~SubframeSearch() {
  framework::wipe(this, sizeof *this);
}

SubframeChoice SubframeSearch::choose(std::span<const std::int32_t> samples) {
  const std::int32_t* x = samples.data();
  const std::size_t n = samples.size();
  if (std::all_of(x + 1, x + n, [first = x[0]](std::int32_t v) { return v == first; })) {
    return {.type = SubframeType::constant};
  }

  const auto max_order = static_cast<unsigned>(std::min<std::size_t>(MAX_FIXED_ORDER, n - 1));
  const unsigned fine_level = std::min(MAX_PARTITION_ORDER, static_cast<unsigned>(std::countr_zero(n)));
  compute_residuals(x, n, max_order, fine_level);

  // The order with the lowest rough bound is nearly always the cheapest; costed first, it rules most others
  // out through their bounds.
  unsigned orders[MAX_FIXED_ORDER + 1];
  for (unsigned order = 0; order <= max_order; ++order) {
    orders[order] = order;
    rough_[order] = rough_bound(n, order, fine_level);
  }
  std::sort(orders, orders + max_order + 1, [this](unsigned a, unsigned b) {
    return rough_[a] != rough_[b] ? rough_[a] < rough_[b] : a < b;
  });

  // VERBATIM's cost is the bar: a FIXED order must cost strictly less.
  best_bits_ = 16 * std::uint64_t{n};
  best_order_ = NO_ORDER;
  for (unsigned i = 0; i <= max_order; ++i) {
    const unsigned order = orders[i];
    if (rough_[order] > limit(order)) continue;
    unsigned levels = 0;
    while (levels < fine_level && order < (n >> (levels + 1))) ++levels;
    evaluate(n, order, levels, fine_level);
  }
  if (best_order_ == NO_ORDER) return {.type = SubframeType::verbatim};
  return {.type = SubframeType::fixed,
          .order = best_order_,
          .partition_order = best_partition_order_,
          .rice = best_,
          .residuals = residuals_[best_order_]};
}

// The largest cost (in 1/65536 bits) that does not rule an order out: it must be strictly cheaper than the
// best so far, or as cheap and of a lower order than a FIXED best.
std::uint64_t SubframeSearch::limit(unsigned order) const {
  const std::uint64_t bar = best_bits_ << 16;
  return best_order_ == NO_ORDER || order > best_order_ ? bar - 1 : bar;
}

// A lower bound of an order's cost (1/65536 bits) from the residual sums of the finest partitions: every
// partition order's Rice code costs at least what those would cost with ideal parameters. Keeps each
// partition's share in rough_q16_.
WEXO_FLAC_HOT std::uint64_t SubframeSearch::rough_bound(std::size_t n, unsigned order, unsigned fine_level) {
  const std::size_t size = n >> fine_level;
  const std::size_t parts = std::size_t{1} << fine_level;
  std::uint64_t* shares = rough_q16_[order];
  std::uint64_t bound = std::uint64_t{4 + 6 + 16 * order} << 16;
  if (!std::has_single_bit(size)) {
    std::fill(shares, shares + parts, 0);
    return bound;
  }
  const auto log_size = static_cast<unsigned>(std::countr_zero(size));
  const std::uint64_t* sums = fine_sums_[order];
  // Partitions holding warm-up samples count as free.
  const std::size_t free_parts = std::min(parts, std::max<std::size_t>(1, (order + size - 1) / size));
  std::fill(shares, shares + free_parts, 0);
  for (std::size_t j = free_parts; j < parts; ++j) {
    shares[j] = rice_floor_q16(sums[j], size, log_size);
    bound += shares[j];
  }
  return bound;
}

// Residuals of all orders up to max_order, and their sums per partition of the finest partition order.
WEXO_FLAC_HOT void SubframeSearch::compute_residuals(const std::int32_t* x, std::size_t n, unsigned max_order,
                                                     unsigned fine_level) {
  const std::size_t parts = std::size_t{1} << fine_level;
  const std::size_t size = n >> fine_level;
  for (std::size_t j = 0; j < parts; ++j) {
    const std::size_t end = (j + 1) * size;
    std::uint64_t sums[MAX_FIXED_ORDER + 1] = {};
    std::size_t i = j * size;
    // The first samples: an order has no residual before its warm-up ends.
    for (; i < end && i < MAX_FIXED_ORDER; ++i) {
      for (unsigned order = 0; order <= max_order; ++order) {
        const std::uint32_t u = order <= i ? zigzag(fixed_residual(x, i, order)) : 0;
        residuals_[order][i] = u;
        sums[order] += u;
      }
    }
    // From here every order applies (the block has more than 4 samples, so max_order is 4). The sums of a
    // partition fit 32-bit lanes: at most 512 residuals per lane, each below 2^20.
    U32x8 acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {}, acc4 = {};
    for (; i + 8 <= end; i += 8) {
      const I32x8 a = load8(x + i);
      const I32x8 b = load8(x + i - 1);
      const I32x8 c = load8(x + i - 2);
      const I32x8 d = load8(x + i - 3);
      const I32x8 e = load8(x + i - 4);
      const I32x8 r1 = a - b;
      const I32x8 bc = b - c;
      const I32x8 cd = c - d;
      const I32x8 r2 = r1 - bc;
      const I32x8 bcd = bc - cd;
      const I32x8 r3 = r2 - bcd;
      const I32x8 r4 = r3 - (bcd - (cd - (d - e)));
      const U32x8 u0 = simd::zigzag(a), u1 = simd::zigzag(r1), u2 = simd::zigzag(r2), u3 = simd::zigzag(r3),
                  u4 = simd::zigzag(r4);
      store(residuals_[0] + i, u0);
      store(residuals_[1] + i, u1);
      store(residuals_[2] + i, u2);
      store(residuals_[3] + i, u3);
      store(residuals_[4] + i, u4);
      acc0 += u0;
      acc1 += u1;
      acc2 += u2;
      acc3 += u3;
      acc4 += u4;
    }
    for (; i < end; ++i) {
      for (unsigned order = 0; order <= max_order; ++order) {
        const std::uint32_t u = zigzag(fixed_residual(x, i, order));
        residuals_[order][i] = u;
        sums[order] += u;
      }
    }
    const U32x4 lanes = simd::lane_sums(acc0, acc1, acc2, acc3);
    const std::uint64_t vector_sums[] = {lanes[0], lanes[1], lanes[2], lanes[3], simd::lane_sum(acc4)};
    for (unsigned order = 0; order <= max_order; ++order)
      fine_sums_[order][j] = sums[order] + vector_sums[order];
  }
}

// Costs one predictor order at every partition order it allows and makes it the best if it beats the best
// so far. Gives up early when the least bits of its finest partitions already rule it out.
void SubframeSearch::evaluate(std::size_t n, unsigned order, unsigned levels, unsigned fine_level) {
  current_ = residuals_[order];
  const std::size_t fine_first = std::size_t{1} << fine_level;
  std::memcpy(sums_ + fine_first, fine_sums_[order], fine_first * sizeof sums_[0]);
  for (std::size_t node = fine_first - 1; node >= 1; --node)
    sums_[node] = sums_[2 * node] + sums_[2 * node + 1];

  if (n >> levels == 16 ? !finest_floor16(order, levels) : !finest_floor(n, order, levels)) return;
  plan(n, order, levels);
  cost(n, order, levels);
}

// The finest partitions of an order: their first Rice candidates, the shifted sums for the parameters of
// their first window, and their exact least bits under any parameter. The bits are convex in the parameter
// and their least nearly always lies in that window; widen() looks further when it sits at an end. Every
// partition order's Rice code costs at least the sum of those least bits plus one 4-bit parameter: false
// when that rules the order out.
bool SubframeSearch::finest_floor(std::size_t n, unsigned order, unsigned levels) {
  const std::size_t first = std::size_t{1} << levels;
  const std::size_t size = n >> levels;
  floor_bits_ = 0;
  for (std::size_t node = first; node < 2 * first; ++node) {
    floor_bits_ += least_bits(node, (node - first) * size, size, node == first ? size - order : size);
  }
  return ((floor_bits_ + 4 + 6 + 16 * order) << 16) <= limit(order);
}

// finest_floor() for partitions of 16 samples (every full block), with the same outcome. The rough bound
// is tightened partition by partition, so that an order is usually ruled out before all are done.
WEXO_FLAC_HOT bool SubframeSearch::finest_floor16(unsigned order, unsigned levels) {
  // Members are read into locals: the byte stores below could otherwise alias them.
  const std::size_t first = std::size_t{1} << levels;
  const std::uint64_t most = limit(order);
  const std::uint64_t* rough = rough_q16_[order];
  const std::uint32_t* u = current_;
  std::uint64_t floor = least_bits(first, 0, 16, 16 - order);
  std::uint64_t run = rough_[order] + (floor << 16);
  std::size_t widen_count = 0;
  for (std::size_t node = first + 1; node < 2 * first; ++node) {
    const unsigned start =
        std::min(static_cast<unsigned>(std::bit_width(sums_[node] >> 4)), MAX_RICE_PARAMETER);
    const unsigned low = window_low(start);
    start_[node] = static_cast<std::uint8_t>(start);
    filled_low_[node] = static_cast<std::uint8_t>(low);
    filled_high_[node] = static_cast<std::uint8_t>(low + 3);
    const U32x4 shifted = simd::shifted_sums16(u + (node - first) * 16, low);
    store(shifted_[node] + low, shifted);
    const U32x4 bits = shifted + (U32x4{16, 32, 48, 64} + 16 * low);
    const std::uint64_t least = std::min(std::min(bits[0], bits[1]), std::min(bits[2], bits[3]));
    // By convexity the least lies outside the window only if the bits still fall at one of its ends. Such a
    // partition keeps its rough share until widened.
    const bool wide = (bits[0] < bits[1] && low > 0) || (bits[3] < bits[2] && low + 3 < MAX_RICE_PARAMETER);
    run += wide ? 0 : (least << 16) - rough[node - first];
    floor += wide ? 0 : least;
    widen_[widen_count] = static_cast<std::uint16_t>(node);
    widen_count += static_cast<std::size_t>(wide);
    if (run > most) return false;
  }
  for (std::size_t i = 0; i < widen_count; ++i) {
    const std::size_t node = widen_[i];
    const std::uint32_t* row = shifted_[node];
    std::uint64_t least = UINT64_MAX;
    for (unsigned k = filled_low_[node]; k <= filled_high_[node]; ++k)
      least = std::min(least, rice_bits(row[k], 16, k));
    least = widen(node, (node - first) * 16, 16, 16, least);
    run += (least << 16) - rough[node - first];
    floor += least;
    if (run > most) return false;
  }
  floor_bits_ = floor;
  return true;
}

// First Rice candidate and exact least bits of one finest partition (see finest_floor()).
std::uint64_t SubframeSearch::least_bits(std::size_t node, std::size_t begin, std::size_t size,
                                         std::uint64_t count) {
  const unsigned start = rice_start(sums_[node], count);
  const unsigned low = window_low(start);
  start_[node] = static_cast<std::uint8_t>(start);
  filled_low_[node] = static_cast<std::uint8_t>(low);
  filled_high_[node] = static_cast<std::uint8_t>(low + 3);
  const std::uint32_t* row = shifted_[node];
  fill_row(shifted_[node], current_ + begin, size, low, low + 3);
  std::uint64_t least = UINT64_MAX;
  for (unsigned k = low; k <= low + 3; ++k) least = std::min(least, rice_bits(row[k], count, k));
  return widen(node, begin, size, count, least);
}

// Extends the filled window of a finest partition past whichever end the bits still fall towards, until
// they stop falling; gives the least bits found.
std::uint64_t SubframeSearch::widen(std::size_t node, std::size_t begin, std::size_t size,
                                    std::uint64_t count, std::uint64_t least) {
  std::uint32_t* row = shifted_[node];
  const std::uint32_t* u = current_ + begin;
  unsigned low = filled_low_[node];
  unsigned high = filled_high_[node];
  if (rice_bits(row[low], count, low) < rice_bits(row[low + 1], count, low + 1)) {
    while (low > 0) {
      --low;
      fill_row(row, u, size, low, low);
      const std::uint64_t bits = rice_bits(row[low], count, low);
      if (bits >= least) break;
      least = bits;
    }
  } else if (rice_bits(row[high], count, high) < rice_bits(row[high - 1], count, high - 1)) {
    while (high < MAX_RICE_PARAMETER) {
      ++high;
      fill_row(row, u, size, high, high);
      const std::uint64_t bits = rice_bits(row[high], count, high);
      if (bits >= least) break;
      least = bits;
    }
  }
  filled_low_[node] = static_cast<std::uint8_t>(low);
  filled_high_[node] = static_cast<std::uint8_t>(high);
  return least;
}

// Top down: each partition's first candidate and the parameters that it and the partitions containing it
// cost (the first candidate and the one below, see choose_rice()). The finest partitions fill in the shifted
// sums those need, so that every partition's can be added up from its halves.
WEXO_FLAC_HOT void SubframeSearch::plan(std::size_t n, unsigned order, unsigned levels) {
  const std::uint32_t* residuals = current_;  // a local: the byte stores below could otherwise alias it
  for (unsigned p = 0; p <= levels; ++p) {
    const std::size_t first = std::size_t{1} << p;
    const std::size_t size = n >> p;
    for (std::size_t node = first; node < 2 * first; ++node) {
      if (p < levels) {
        const std::size_t count = node == first ? size - order : size;
        start_[node] = static_cast<std::uint8_t>(rice_start(sums_[node], count));
      }
      unsigned low = lowest_candidate(start_[node]);
      unsigned high = start_[node];
      if (p > 0) {
        low = std::min<unsigned>(low, low_[node / 2]);
        high = std::max<unsigned>(high, high_[node / 2]);
      }
      low_[node] = static_cast<std::uint8_t>(low);
      high_[node] = static_cast<std::uint8_t>(high);
      if (p == levels) {
        const std::uint32_t* u = residuals + (node - first) * size;
        if (low < filled_low_[node]) fill_row(shifted_[node], u, size, low, filled_low_[node] - 1U);
        if (high > filled_high_[node]) fill_row(shifted_[node], u, size, filled_high_[node] + 1U, high);
      }
    }
  }
}

// Bottom up: a partition's shifted sums are the sums of its halves'. Each partition order is costed unless
// the least bits of the finest partitions plus its parameters already make it no better than the best so
// far: from the second finest down to 0, where an equal cost moves the choice to the lower partition order,
// and the finest last, since that one is rarely the cheapest. The order then becomes the best if strictly
// cheaper, or as cheap and lower than the best FIXED order.
WEXO_FLAC_HOT void SubframeSearch::cost(std::size_t n, unsigned order, unsigned levels) {
  const auto level_bits = [&](unsigned p) {
    const std::size_t first = std::size_t{1} << p;
    const std::size_t size = n >> p;
    std::uint8_t* trial = trial_;  // a local: the byte stores below could otherwise alias it
    std::uint64_t bits = 0;
    for (std::size_t node = first; node < 2 * first; ++node) {
      const std::size_t count = node == first ? size - order : size;
      const Rice rice = choose_rice(shifted_[node], start_[node], count);
      trial[node - first] = static_cast<std::uint8_t>(rice.parameter);
      bits += 4 + rice.bits;
    }
    return bits;
  };
  std::uint64_t level_best = UINT64_MAX;
  unsigned partition_order = 0;
  for (unsigned p = levels; p-- > 0;) {
    for (std::size_t node = std::size_t{1} << p; node < std::size_t{2} << p; ++node) {
      std::uint32_t* out = shifted_[node];
      const std::uint32_t* left = shifted_[2 * node];
      const std::uint32_t* right = shifted_[2 * node + 1];
      store(out, load8(left) + load8(right));
      store(out + 8, load8(left + 8) + load8(right + 8));
    }
    if (floor_bits_ + (std::uint64_t{4} << p) > level_best) continue;
    if (const std::uint64_t bits = level_bits(p); bits <= level_best) {
      level_best = bits;
      partition_order = p;
      std::swap(trial_, order_best_);
    }
  }
  if (floor_bits_ + (std::uint64_t{4} << levels) < level_best) {
    if (const std::uint64_t bits = level_bits(levels); bits < level_best) {
      level_best = bits;
      partition_order = levels;
      std::swap(trial_, order_best_);
    }
  }

  const std::uint64_t total = level_best + 6 + 16 * order;
  if (total < best_bits_ || (total == best_bits_ && best_order_ != NO_ORDER && order < best_order_)) {
    best_bits_ = total;
    best_order_ = order;
    best_partition_order_ = partition_order;
    std::swap(best_, order_best_);
  }
}

}  // namespace wexo_desktop_native::mic::flac
