// Writes bits most significant first into memory that the caller has already made large enough.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "native/src/mic/flac_simd.h"

namespace wexo_desktop_native::mic::flac {

// Pending bits sit at the top of a 64-bit accumulator. After every write the whole bytes among them are
// stored (8 bytes are written, only the whole ones counted), so fewer than 8 bits stay pending and there is
// no data-dependent branch per write. The destination needs 8 bytes of room past the last byte written.
// Starts on a byte boundary.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* at) noexcept : at_(at) {}

  // Appends the low `bits` bits of value (1 to 32 bits; value must have no bits above them).
  WEXO_FLAC_INLINE void put(std::uint32_t value, unsigned bits) noexcept {
    acc_ |= std::uint64_t{value} << (64 - pending_ - bits);
    pending_ += bits;
    flush();
  }

  WEXO_FLAC_INLINE void put_zeros(std::uint32_t count) noexcept {
    while (count > 0) {
      const std::uint32_t run = std::min<std::uint32_t>(count, 56);
      pending_ += run;  // the accumulator below the pending bits is already zero
      flush();
      count -= run;
    }
  }

  // Residuals u under Rice parameter k (0 to 14): u >> k zero bits, a one bit, then the low k bits of u.
  // Codes go in two at a time when together they fit below the pending bits, which is nearly always. The
  // state lives in locals meanwhile: the stores through a byte pointer could otherwise alias it.
  WEXO_FLAC_INLINE void put_rice(const std::uint32_t* u, std::size_t count, unsigned k) noexcept {
    const std::uint32_t mask = (std::uint32_t{1} << k) - 1;
    const std::uint32_t stop = std::uint32_t{1} << k;
    std::uint64_t acc = acc_;
    unsigned pending = pending_;
    std::uint8_t* at = at_;
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
      const std::uint32_t length_a = (u[i] >> k) + k + 1;
      const std::uint32_t length_b = (u[i + 1] >> k) + k + 1;
      const std::uint64_t tail_a = stop | (u[i] & mask);
      const std::uint64_t tail_b = stop | (u[i + 1] & mask);
      const std::uint32_t length = length_a + length_b;
      if (length <= 56) [[likely]] {
        acc |= ((tail_a << length_b) | tail_b) << (64 - pending - length);
        pending += length;
        store(at, acc);
        at += pending >> 3;
        acc <<= pending & ~7U;
        pending &= 7;
      } else {
        acc_ = acc;
        pending_ = pending;
        at_ = at;
        put_code(length_a, tail_a, k);
        put_code(length_b, tail_b, k);
        acc = acc_;
        pending = pending_;
        at = at_;
      }
    }
    acc_ = acc;
    pending_ = pending;
    at_ = at;
    if (i < count) put_code((u[i] >> k) + k + 1, stop | (u[i] & mask), k);
  }

  // Pads with zero bits up to the next byte boundary.
  WEXO_FLAC_INLINE void align() noexcept {
    pending_ = (pending_ + 7) & ~7U;
    flush();
  }

  // The end of the written data (call after align).
  std::uint8_t* end() const noexcept { return at_; }

 private:
  // One Rice code of `length` bits ending in `tail` (its one bit and k low bits).
  WEXO_FLAC_INLINE void put_code(std::uint32_t length, std::uint64_t tail, unsigned k) noexcept {
    if (length <= 56) [[likely]] {
      acc_ |= tail << (64 - pending_ - length);
      pending_ += length;
      flush();
    } else {
      put_zeros(length - k - 1);
      put(static_cast<std::uint32_t>(tail), k + 1);
    }
  }

  WEXO_FLAC_INLINE void flush() noexcept {
    store(at_, acc_);
    at_ += pending_ >> 3;
    acc_ <<= pending_ & ~7U;
    pending_ &= 7;
  }

  // The top bytes of the accumulator, most significant first.
  WEXO_FLAC_INLINE static void store(std::uint8_t* at, std::uint64_t value) noexcept {
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    std::memcpy(at, &value, sizeof value);
  }

  std::uint64_t acc_ = 0;
  unsigned pending_ = 0;
  std::uint8_t* at_;
};

}  // namespace wexo_desktop_native::mic::flac
