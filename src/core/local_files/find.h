// Byte-level helpers of content search: telling ASCII text, lower-casing its letters, and finding a
// lower-cased query in text, 16 bytes at a time. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace wexo_desktop::core::local_files {

enum class FoldAscii { No, Yes };

// Whether every byte is below 0x80.
bool is_ascii(std::string_view bytes);
// Lower-cases the ASCII letters A to Z in place.
void lower_ascii(char* data, std::size_t size);
// The first place of `query` in `text`, comparing each byte of `text` lower-cased first when `fold` is Yes
// (ASCII letters only; `query` is then expected lower-case); std::string_view::npos when absent.
std::size_t find_lowered(std::string_view text, std::string_view query, FoldAscii fold);
// The first place of any of `patterns` (one to four, of one length from 2 to 16 bytes) in `text`;
// std::string_view::npos when none is there.
std::size_t find_any(std::string_view text, std::span<const std::string> patterns);

}  // namespace wexo_desktop::core::local_files
