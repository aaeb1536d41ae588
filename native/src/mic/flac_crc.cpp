#include "native/src/mic/flac_crc.h"

#include <array>
#include <cstddef>

namespace wexo_desktop_native::mic::flac {
namespace {

constexpr std::array<std::uint8_t, 256> make_crc8_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80U) != 0 ? (crc << 1) ^ 0x07U : crc << 1;
    table[byte] = static_cast<std::uint8_t>(crc);
  }
  return table;
}

// Sixteen tables for sixteen bytes at a time: table j gives the register after a byte followed by j zero
// bytes. The bytes of a group are looked up independently, so only one lookup per group waits on the last.
using Crc16Tables = std::array<std::array<std::uint16_t, 256>, 16>;

constexpr Crc16Tables make_crc16_tables() {
  Crc16Tables tables{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned crc = byte << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000U) != 0 ? (crc << 1) ^ 0x8005U : crc << 1;
    tables[0][byte] = static_cast<std::uint16_t>(crc);
  }
  for (std::size_t j = 1; j < tables.size(); ++j) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      const unsigned prev = tables[j - 1][byte];
      tables[j][byte] = static_cast<std::uint16_t>(((prev << 8) & 0xFFFFU) ^ tables[0][prev >> 8]);
    }
  }
  return tables;
}

constexpr auto CRC8_TABLE = make_crc8_table();
constexpr auto CRC16_TABLES = make_crc16_tables();

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> bytes) noexcept {
  unsigned crc = 0;
  for (const std::uint8_t byte : bytes) crc = CRC8_TABLE[crc ^ byte];
  return static_cast<std::uint8_t>(crc);
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes) noexcept {
  const auto& t = CRC16_TABLES;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  unsigned crc = 0;
  for (; left >= 16; left -= 16, p += 16) {
    crc = t[15][p[0] ^ (crc >> 8)] ^ t[14][p[1] ^ (crc & 0xFFU)] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^
          t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
          t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
  }
  for (; left > 0; --left, ++p) crc = ((crc << 8) & 0xFFFFU) ^ t[0][(crc >> 8) ^ *p];
  return static_cast<std::uint16_t>(crc);
}

}  // namespace wexo_desktop_native::mic::flac
