// Hexadecimal digits of bytes, for names, keys, digests and percent-escapes. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace framework {

enum class HexCase : std::uint8_t { lower, upper };

// The digit of `value` (0 to 15).
constexpr char hex_digit(unsigned value, HexCase letters = HexCase::lower) {
  return (letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF")[value & 15];
}

// Appends the two digits of `byte`, the high one first.
inline void append_hex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::lower) {
  out += hex_digit(byte >> 4, letters);
  out += hex_digit(byte & 15, letters);
}

// Two digits per byte, in order.
inline std::string hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) append_hex(out, b, letters);
  return out;
}

}  // namespace framework
