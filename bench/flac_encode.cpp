// Encodes a raw 16 kHz mono signed 16-bit little-endian file to FLAC with the recording encoder.
// Usage: flac_encode <input.raw> <output.flac>. scripts/bench.d/flac.sh times it against the flac tool.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "native/src/mic/flac.h"

namespace {

namespace flac = wexo_desktop_native::mic::flac;

// Samples per read (about one second).
constexpr std::size_t CHUNK = 16384;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input.raw> <output.flac>\n", argv[0]);
    return 2;
  }
  std::FILE* input = std::fopen(argv[1], "rb");
  if (input == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  flac::Encoder encoder;
  std::int16_t samples[CHUNK];
  std::size_t got = 0;
  while ((got = std::fread(samples, sizeof samples[0], CHUNK, input)) > 0) {
    if constexpr (std::endian::native == std::endian::big) {
      for (std::size_t i = 0; i < got; ++i) {
        samples[i] = static_cast<std::int16_t>(std::byteswap(static_cast<std::uint16_t>(samples[i])));
      }
    }
    encoder.append(std::span<const std::int16_t>(samples, got));
  }
  const bool read_failed = std::ferror(input) != 0;
  std::fclose(input);
  if (read_failed) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const flac::Bytes out = std::move(encoder).finish();

  std::FILE* output = std::fopen(argv[2], "wb");
  if (output == nullptr) {
    std::fprintf(stderr, "cannot create %s\n", argv[2]);
    return 1;
  }
  const bool written = std::fwrite(out.data(), 1, out.size(), output) == out.size();
  if (std::fclose(output) != 0 || !written) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
