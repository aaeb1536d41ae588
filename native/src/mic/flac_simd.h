// Vector helpers for the encoder's inner loops, on GCC/Clang vector extensions: eight 32-bit lanes, which
// the compiler maps to AVX2, to pairs of SSE2 or NEON registers, or to plain code.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Hot functions are built twice on x86-64, for the baseline and for x86-64-v3 (AVX2, BMI2), and the loader
// picks the one the processor supports.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define WEXO_FLAC_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define WEXO_FLAC_HOT
#endif

// Helpers are forced inline so that each build of a hot function gets its own copy.
#define WEXO_FLAC_INLINE [[gnu::always_inline]] inline

// Passing 32-byte vectors by value would depend on the target; the helpers are always inlined, so it never
// happens. Files that call them say the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace wexo_desktop_native::mic::flac::simd {

using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using U32x8 = std::uint32_t __attribute__((vector_size(32)));
using I32x8 = std::int32_t __attribute__((vector_size(32)));

WEXO_FLAC_INLINE I32x8 load8(const std::int32_t* at) noexcept {
  I32x8 v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

WEXO_FLAC_INLINE U32x8 load8(const std::uint32_t* at) noexcept {
  U32x8 v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

WEXO_FLAC_INLINE void store(std::uint32_t* at, U32x4 v) noexcept {
  std::memcpy(at, &v, sizeof v);
}
WEXO_FLAC_INLINE void store(std::uint32_t* at, const U32x8& v) noexcept {
  std::memcpy(at, &v, sizeof v);
}

WEXO_FLAC_INLINE std::uint32_t lane_sum(const U32x8& v) noexcept {
  const U32x4 half = __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7);
  return half[0] + half[1] + half[2] + half[3];
}

// The lane sums of four vectors, as one vector. The shuffles stay within 128-bit halves until the last step.
WEXO_FLAC_INLINE U32x4 lane_sums(const U32x8& a, const U32x8& b, const U32x8& c, const U32x8& d) noexcept {
  const U32x8 ab = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13) +
                   __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
  const U32x8 cd = __builtin_shufflevector(c, d, 0, 8, 1, 9, 4, 12, 5, 13) +
                   __builtin_shufflevector(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
  const U32x8 abcd = __builtin_shufflevector(ab, cd, 0, 1, 8, 9, 4, 5, 12, 13) +
                     __builtin_shufflevector(ab, cd, 2, 3, 10, 11, 6, 7, 14, 15);
  return __builtin_shufflevector(abcd, abcd, 0, 1, 2, 3) + __builtin_shufflevector(abcd, abcd, 4, 5, 6, 7);
}

WEXO_FLAC_INLINE U32x8 zigzag(const I32x8& r) noexcept {
  return __builtin_convertvector((r << 1) ^ (r >> 31), U32x8);
}

// Sums of 16 values shifted right by k, k+1, k+2 and k+3.
WEXO_FLAC_INLINE U32x4 shifted_sums16(const std::uint32_t* u, unsigned k) noexcept {
  const U32x8 lo = load8(u);
  const U32x8 hi = load8(u + 8);
  return lane_sums((lo >> k) + (hi >> k), (lo >> (k + 1)) + (hi >> (k + 1)),
                   (lo >> (k + 2)) + (hi >> (k + 2)), (lo >> (k + 3)) + (hi >> (k + 3)));
}

}  // namespace wexo_desktop_native::mic::flac::simd

#pragma GCC diagnostic pop
