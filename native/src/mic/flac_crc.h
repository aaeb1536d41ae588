// The two checksums of a FLAC frame: CRC-8 over the header and CRC-16 over the whole frame, both with a zero
// start value, most significant bit first (polynomials x^8+x^2+x+1 and x^16+x^15+x^2+1).
#pragma once

#include <cstdint>
#include <span>

namespace wexo_desktop_native::mic::flac {

std::uint8_t crc8(std::span<const std::uint8_t> bytes) noexcept;
std::uint16_t crc16(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace wexo_desktop_native::mic::flac
