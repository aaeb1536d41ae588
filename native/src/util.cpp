/*
 * Encodes and decodes unpadded base64url using one alphabet and a 256-entry reverse table built
 * from it at compile time. SecretText growth copies into a larger buffer and wipes the old one
 * before dropping it.
 */
#include "native/src/util.h"

#include <algorithm>
#include <array>

namespace wexo_desktop_native::util {
namespace {

// Index i is the character for the 6-bit value i; these are the base64url characters.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0-63 for alphabet bytes, 0xff for every other byte.
constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = 0xff;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto kDecode = decode_table();

std::string encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Four characters per three bytes, rounded up; for example, 5 bytes reserve 7.
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte gives two characters and two leftover bytes give three; no '=' padding is
  // added.
  if (size - i == 1) {
    const std::uint32_t n = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (size - i == 2) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

}  // namespace

std::string b64url(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size());
}

std::string b64url(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

NativeResult<std::vector<std::uint8_t>> from_b64url(std::string_view name, std::string_view text) {
  auto refuse = [&] {
    return framework::fail(
        NativeError::make(ErrorCode::invalid_request, std::string(name) + " is not unpadded base64url"));
  };
  // A length of 1 mod 4 leaves a last character with only 6 bits, too few for a byte, so for
  // example 5 characters are refused.
  if (text.size() % 4 == 1) return refuse();
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const std::uint8_t v = kDecode[static_cast<unsigned char>(ch)];
    if (v == 0xff) return refuse();
    // Older bits shift out of the 32-bit accumulator without harm, since at most 12 unread bits
    // are ever pending; the shift by bits picks out the next byte.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // What is left over are the unused low bits of the last character: 2 or 4 of them, all zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return refuse();
  return out;
}

// Checks characters only, not length or trailing bits; the empty string passes.
bool is_b64url_alphabet(std::string_view text) {
  for (char ch : text)
    if (kDecode[static_cast<unsigned char>(ch)] == 0xff) return false;
  return true;
}

// Appends in place while the text fits. Otherwise it copies into a new buffer of at least twice
// the old capacity and wipes the old text before replacing it. For example, with capacity 15 and
// size 10, appending 8 reserves max(18, 30) = 30.
void SecretText::append(std::string_view more) {
  if (text_.size() + more.size() <= text_.capacity()) {
    text_.append(more);
    return;
  }
  std::string grown;
  grown.reserve(std::max(text_.size() + more.size(), 2 * text_.capacity()));
  grown.append(text_);
  grown.append(more);
  framework::wipe(text_);
  text_ = std::move(grown);
}

}  // namespace wexo_desktop_native::util
