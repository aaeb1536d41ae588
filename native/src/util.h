// Small helpers shared by the account services: unpadded base64url, and buffers that wipe their bytes.
//
// Everything here is pure and callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.h"
#include "framework/wipe.h"
#include "native/src/error.h"

namespace wexo_desktop_native::util {

// The bytes as base64 with the URL-safe alphabet (RFC 4648, section 5), without "=" padding.
std::string b64url(std::span<const std::uint8_t> bytes);
std::string b64url(std::string_view bytes);

// Strict inverse of b64url: only the URL-safe alphabet, no "=", no length of 4k+1, zero unused bits in
// the last character. Fails with invalid_request "<name> is not unpadded base64url".
NativeResult<std::vector<std::uint8_t>> from_b64url(std::string_view name, std::string_view text);

// Whether every byte of `text` is in the base64url alphabet (A-Z, a-z, 0-9, "-", "_").
bool is_b64url_alphabet(std::string_view text);

// A text that is overwritten with zeros when it is dropped or replaced. Move-only, so no stray copy of
// the secret stays behind.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { framework::wipe(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      framework::wipe(text_);
      text_ = std::move(other.text_);
      framework::wipe(other.text_);
    }
    return *this;
  }
  ~SecretText() { framework::wipe(text_); }

  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // Appends without leaving an unwiped old buffer behind.
  void append(std::string_view more);
  // Gives up the text; the caller takes over wiping it.
  std::string release() && { return std::move(text_); }

 private:
  std::string text_;
};

// Bytes that are overwritten with zeros when they are dropped or replaced. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    framework::wipe(other.bytes_);
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      framework::wipe(bytes_);
      bytes_ = std::move(other.bytes_);
      framework::wipe(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { framework::wipe(bytes_); }

  std::span<const std::uint8_t> span() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view as_text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace wexo_desktop_native::util
