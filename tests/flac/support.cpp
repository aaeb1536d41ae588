/*
 * Implements the shared test helpers: seeded generators for 16-bit signals, speech made once per
 * process by shelling out to espeak-ng and sox, a reference subframe search, and two decoders.
 * decode drives libFLAC's stream decoder over an in-memory span through callbacks that share one
 * DecodeState. on_read hands out bytes, on_metadata copies STREAMINFO, on_write collects each
 * frame's samples, block size and subframe kind, and on_error keeps the first error.
 * decode_with_tool writes the stream into a temporary directory and runs the flac tool on it.
 */
#include "support.h"

#include <FLAC/stream_decoder.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <random>
#include <sstream>

namespace flac_test {
namespace {

// Clamps before rounding, so out-of-range values saturate at −32768 and 32767 instead of wrapping
// in the cast.
std::int16_t clamp16(double v) {
  return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

bool have_tool(const char* name) {
  // Runs `command -v` through the shell; an exit status of 0 means the shell found the tool.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::int16_t> samples_from_raw(std::span<const std::uint8_t> raw) {
  std::vector<std::int16_t> out(raw.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each pair of bytes is read low byte first; an odd trailing byte is dropped by the size / 2.
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)));
  }
  return out;
}

std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

const char* SPEECH_TEXT =
    "The committee met on Thursday afternoon to review the budget for the coming year. "
    "Several members asked whether the new recording feature would work on older computers, "
    "and the engineers explained that the audio is compressed as it arrives, frame by frame. "
    "Numbers were read aloud: four thousand and ninety six, sixteen thousand, three hundred and five. "
    "After a short pause, somebody laughed, and the meeting moved on to the next question.";

}  // namespace

std::vector<std::int16_t> silence(std::size_t n) {
  return std::vector<std::int16_t>(n, 0);
}

std::vector<std::int16_t> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<std::int16_t> out(n);
  for (auto& s : out) s = static_cast<std::int16_t>(value(random));
  return out;
}

std::vector<std::int16_t> sine(std::size_t n, double hertz, double amplitude) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = clamp16(amplitude * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / 16000.0));
  }
  return out;
}

std::vector<std::int16_t> square(std::size_t n, double hertz, std::int16_t amplitude) {
  std::vector<std::int16_t> out(n);
  const double period = 16000.0 / hertz;
  for (std::size_t i = 0; i < n; ++i) {
    // The first half of each period is +amplitude and the second half −amplitude. At 440 Hz a
    // period is about 36.4 samples, not a whole number.
    out[i] = std::fmod(static_cast<double>(i), period) < period / 2 ? amplitude
                                                                    : static_cast<std::int16_t>(-amplitude);
  }
  return out;
}

std::vector<std::int16_t> spikes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> small(-1, 1);
  std::uniform_int_distribution<int> every(0, 199);
  std::vector<std::int16_t> out(n);
  for (auto& s : out) {
    s = static_cast<std::int16_t>(small(random));
    // About one sample in 200 is replaced by a full-scale positive or negative spike over a
    // background of −1, 0 and 1.
    if (every(random) == 0) s = (random() & 1) != 0 ? std::int16_t{32767} : std::int16_t{-32768};
  }
  return out;
}

std::vector<std::int16_t> patchwork(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> length(50, 900);
  std::uniform_int_distribution<int> kind(0, 4);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<std::int16_t> out;
  out.reserve(n);
  double phase = 0;
  while (out.size() < n) {
    // Each segment picks a kind and a level from 2^0 to 2^14, then runs for 50 to 900 samples or
    // until n is reached.
    const int k = kind(random);
    const double level = std::pow(2.0, static_cast<double>(random() % 15));
    for (int i = length(random); i > 0 && out.size() < n; --i) {
      double v = 0;
      switch (k) {
        case 0:
          v = 0;
          break;
        case 1:
          v = level * std::sin(phase += 0.05);
          break;
        case 2:
          v = level * gauss(random);
          break;
        case 3:
          v = level * std::sin(phase += 0.7) + gauss(random) * 3;
          break;
        default:
          // A sawtooth tied to the output position: it climbs 8 per sample from −16000 and wraps
          // every 4000 positions, so position 4001 gives −15992.
          v = static_cast<double>(out.size() % 4000) * 8 - 16000;
          break;
      }
      out.push_back(clamp16(v));
    }
  }
  return out;
}

std::optional<std::vector<std::int16_t>> speech(double seconds) {
  static std::once_flag once;
  static bool tools = false;
  static std::vector<std::int16_t> spoken;
  // The tool check and synthesis run once per process, even when called from several threads.
  // Later calls reuse `tools` and `spoken`.
  std::call_once(once, [] {
    tools = have_tool("espeak-ng") && have_tool("sox");
    if (!tools) return;
    TempDir dir{"wexo-flac"};
    const auto text = dir.path() / "text.txt";
    const auto wav = dir.path() / "speech.wav";
    const auto raw = dir.path() / "speech.raw";
    std::ofstream(text) << SPEECH_TEXT;
    const std::string make = "espeak-ng -f " + quoted(text) + " -w " + quoted(wav) + " && sox -R " +
                             quoted(wav) + " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + quoted(raw);
    // spoken stays empty if either command fails, which callers see as a present but empty vector.
    if (std::system(make.c_str()) == 0) spoken = samples_from_raw(read_file(raw));
  });
  if (!tools) return std::nullopt;
  if (spoken.empty()) return std::vector<std::int16_t>{};
  // Longer than the recording: the speech again, slightly louder each time round.
  const auto n = static_cast<std::size_t>(seconds * 16000);
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each pass through the recording adds 10% gain. With 30000 spoken samples, i = 45000 is in
    // the second pass with gain 1.1, and the clamp keeps the louder copies in range.
    const double gain = 1.0 + 0.1 * static_cast<double>(i / spoken.size());
    out[i] = clamp16(spoken[i % spoken.size()] * gain);
  }
  return out;
}

std::vector<std::int32_t> widen(std::span<const std::int16_t> samples) {
  return {samples.begin(), samples.end()};
}

Decision reference_decision(std::span<const std::int32_t> x) {
  const std::size_t n = x.size();
  // An empty block also counts as constant, since all_of holds on an empty range. Returning here
  // also keeps n − 1 below from wrapping.
  if (std::all_of(x.begin(), x.end(), [&](std::int32_t v) { return v == x[0]; })) {
    return {.type = Decision::Type::constant};
  }
  // Row k holds the fixed predictor of order k as coefficients on x[i], x[i−1] and so on. For
  // example, order 2 gives x[i] − 2x[i−1] + x[i−2].
  static constexpr std::int64_t COEFFICIENTS[5][5] = {
      {1}, {1, -1}, {1, -2, 1}, {1, -3, 3, -1}, {1, -4, 6, -4, 1}};
  Decision best{.type = Decision::Type::verbatim};
  // VERBATIM is the baseline at 16 bits per sample, and a FIXED order replaces it only when
  // strictly cheaper. Ties therefore go to VERBATIM, and then to the lowest order.
  std::uint64_t best_bits = 16 * n;
  // An order needs at least one sample after its warm-up, so blocks shorter than 5 try fewer
  // orders.
  for (unsigned order = 0; order <= std::min<std::size_t>(4, n - 1); ++order) {
    std::vector<std::uint64_t> u(n, 0);  // by sample position; the warm-up positions stay unused
    for (std::size_t i = order; i < n; ++i) {
      std::int64_t r = 0;
      for (unsigned j = 0; j <= order; ++j) r += COEFFICIENTS[order][j] * x[i - j];
      // Residuals are zigzag-mapped to unsigned values: 3 becomes 6 and −3 becomes 5.
      u[i] = r >= 0 ? 2 * static_cast<std::uint64_t>(r) : 2 * static_cast<std::uint64_t>(-r) - 1;
    }
    std::uint64_t order_bits = 0;
    unsigned order_p = 0;
    std::vector<unsigned> order_rice;
    for (unsigned p = 0; p <= 8; ++p) {
      // Partition order p needs a block length divisible by 2^p and more samples per partition
      // than the order, because the first partition loses the warm-up samples. The search stops at
      // the first p that fails, or after 8.
      if (n % (std::size_t{1} << p) != 0 || order >= (n >> p)) break;
      const std::size_t size = n >> p;
      std::uint64_t bits = 0;
      std::vector<unsigned> rice;
      for (std::size_t part = 0; part < (std::size_t{1} << p); ++part) {
        // The first partition starts after the warm-up, so it holds size − order residuals; the
        // others hold size each.
        const std::size_t begin = part == 0 ? order : part * size;
        const std::size_t end = (part + 1) * size;
        const std::uint64_t count = end - begin;
        std::uint64_t sum = 0;
        for (std::size_t i = begin; i < end; ++i) sum += u[i];
        const unsigned k0 =
            sum < count ? 0 : std::min(14U, static_cast<unsigned>(std::bit_width(sum / count)));
        const auto cost = [&](unsigned k) {
          std::uint64_t c = 0;
          // Each residual costs its Rice quotient in unary, one stop bit and k low bits.
          for (std::size_t i = begin; i < end; ++i) c += (u[i] >> k) + k + 1;
          return c;
        };
        unsigned k = k0;
        std::uint64_t k_bits = cost(k0);
        // Only k0 − 1 and k0 + 1 (at most 14) are tried next, and each replaces the current pick
        // only when strictly cheaper. Ties therefore keep k0, then the lower neighbour.
        if (const unsigned second = k0 > 0 ? k0 - 1 : 0; cost(second) < k_bits) {
          k = second;
          k_bits = cost(second);
        }
        if (const unsigned third = std::min(k0, 13U) + 1; cost(third) < k_bits) {
          k = third;
          k_bits = cost(third);
        }
        rice.push_back(k);
        bits += 4 + k_bits;
      }
      // Among partition orders the cheapest wins, and ties keep the lower order.
      if (p == 0 || bits < order_bits) {
        order_bits = bits;
        order_p = p;
        order_rice = rice;
      }
    }
    // Adds 16 bits for each warm-up sample plus a fixed 6 bits.
    const std::uint64_t total = order_bits + 16 * order + 6;
    if (total < best_bits) {
      best_bits = total;
      best = {.type = Decision::Type::fixed, .order = order, .partition_order = order_p, .rice = order_rice};
    }
  }
  return best;
}

std::string describe(const Decision& d) {
  std::ostringstream out;
  switch (d.type) {
    case Decision::Type::constant:
      out << "CONSTANT";
      break;
    case Decision::Type::verbatim:
      out << "VERBATIM";
      break;
    case Decision::Type::other:
      out << "OTHER";
      break;
    case Decision::Type::fixed:
      out << "FIXED order " << d.order << " partition order " << d.partition_order << " rice";
      for (const unsigned k : d.rice) out << ' ' << k;
      break;
  }
  return out.str();
}

namespace {

// State shared by the libFLAC callbacks through their client-data pointer: the stream, how far
// on_read has got, and what has been decoded so far.
struct DecodeState {
  std::span<const std::uint8_t> stream{};
  std::size_t at = 0;
  Decoded result{};
};

FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                      void* data) {
  auto& state = *static_cast<DecodeState*>(data);
  // Hands out as much of the rest of the stream as the decoder's buffer can take. With nothing
  // left, it reports end of stream with zero bytes.
  const std::size_t left = state.stream.size() - state.at;
  if (left == 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  *bytes = std::min(*bytes, left);
  std::copy_n(state.stream.data() + state.at, *bytes, buffer);
  state.at += *bytes;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* data) {
  auto& result = static_cast<DecodeState*>(data)->result;
  const unsigned n = frame->header.blocksize;
  result.block_sizes.push_back(n);
  // Only channel 0 is read; the round trips separately check that the stream has one channel.
  result.samples.insert(result.samples.end(), buffer[0], buffer[0] + n);
  const FLAC__Subframe& sub = frame->subframes[0];
  Decision d;
  switch (sub.type) {
    case FLAC__SUBFRAME_TYPE_CONSTANT:
      d.type = Decision::Type::constant;
      break;
    case FLAC__SUBFRAME_TYPE_VERBATIM:
      d.type = Decision::Type::verbatim;
      break;
    case FLAC__SUBFRAME_TYPE_FIXED: {
      d.type = Decision::Type::fixed;
      d.order = sub.data.fixed.order;
      const FLAC__EntropyCodingMethod& method = sub.data.fixed.entropy_coding_method;
      // A FIXED subframe whose residual coding is not plain partitioned Rice is recorded as OTHER,
      // so it never equals a reference decision.
      if (method.type != FLAC__ENTROPY_CODING_METHOD_PARTITIONED_RICE) d.type = Decision::Type::other;
      d.partition_order = method.data.partitioned_rice.order;
      for (unsigned j = 0; j < (1U << d.partition_order); ++j) {
        d.rice.push_back(method.data.partitioned_rice.contents->parameters[j]);
      }
      break;
    }
    default:
      d.type = Decision::Type::other;
      break;
  }
  result.decisions.push_back(std::move(d));
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data) {
  auto& result = static_cast<DecodeState*>(data)->result;
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const auto& info = metadata->data.stream_info;
  result.total_samples = info.total_samples;
  result.sample_rate = info.sample_rate;
  result.channels = info.channels;
  result.bits_per_sample = info.bits_per_sample;
  result.min_block = info.min_blocksize;
  result.max_block = info.max_blocksize;
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  auto& result = static_cast<DecodeState*>(data)->result;
  if (result.error.empty()) result.error = FLAC__StreamDecoderErrorStatusString[status];
}

}  // namespace

Decoded decode(std::span<const std::uint8_t> stream) {
  DecodeState state{.stream = stream};
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (decoder == nullptr) return {.error = "no decoder"};
  // MD5 checking is off; the tests compare the decoded samples directly instead.
  FLAC__stream_decoder_set_md5_checking(decoder, false);
  // Only the read, write, metadata and error callbacks are given, so the decoder works on a
  // forward-only stream without seeking.
  if (FLAC__stream_decoder_init_stream(decoder, on_read, nullptr, nullptr, nullptr, nullptr, on_write,
                                       on_metadata, on_error,
                                       &state) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    FLAC__stream_decoder_delete(decoder);
    return {.error = "decoder init failed"};
  }
  const bool ok = FLAC__stream_decoder_process_until_end_of_stream(decoder) != 0;
  // When processing fails without the error callback having fired, the decoder's state text
  // becomes the error.
  if (!ok && state.result.error.empty()) {
    state.result.error = FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(decoder)];
  }
  FLAC__stream_decoder_finish(decoder);
  FLAC__stream_decoder_delete(decoder);
  return std::move(state.result);
}

ToolResult decode_with_tool(std::span<const std::uint8_t> stream) {
  if (!have_tool("flac")) return {.error = "the flac tool is not installed"};
  TempDir dir{"wexo-flac"};
  const auto file = dir.path() / "stream.flac";
  const auto raw = dir.path() / "decoded.raw";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  // `flac -t` checks the stream first, and a failure there is reported before any decoding.
  if (std::system(("flac -t -s " + quoted(file) + " 2>/dev/null").c_str()) != 0)
    return {.error = "flac -t failed"};
  // The decode writes headerless little-endian signed samples, which samples_from_raw reads back;
  // -f overwrites any existing output file.
  const std::string decode_command = "flac -d -s -f --force-raw-format --endian=little --sign=signed -o " +
                                     quoted(raw) + " " + quoted(file) + " 2>/dev/null";
  if (std::system(decode_command.c_str()) != 0) return {.error = "flac -d failed"};
  return {.samples = samples_from_raw(read_file(raw))};
}

}  // namespace flac_test
