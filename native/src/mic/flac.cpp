/*
 * Encodes 16-bit mono samples into a FLAC stream held in memory. append widens incoming samples
 * into the Work block; each full block goes to write_frame, which asks the SubframeSearch for a
 * subframe choice and writes the frame header with its frame number and CRC-8, then the subframe
 * through a BitWriter, then the CRC-16, into out_. finish encodes the remaining partial block and
 * patches the total sample count into the head the constructor wrote. The block is wiped after
 * every frame and when Work is destroyed.
 */
#include "native/src/mic/flac.h"

#include <algorithm>
#include <cstring>

#include "native/src/mic/flac_bits.h"
#include "native/src/mic/flac_crc.h"
#include "native/src/mic/flac_simd.h"

namespace wexo_desktop_native::mic::flac {
namespace {

// The fixed stream head copied into out_ first; its total-samples field stays zero until finish
// overwrites the 8 bytes at TOTAL_SAMPLES_OFFSET.
constexpr std::uint8_t HEAD[HEAD_SIZE] = {
    'f',
    'L',
    'a',
    'C',
    0x80,
    0x00,
    0x00,
    0x22,  // last metadata block, STREAMINFO, 34 bytes
    0x10,
    0x00,
    0x10,
    0x00,  // smallest and largest block: 4096
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,  // smallest and largest frame: unknown
    // 16000 Hz, 1 channel, 16 bits, 0 samples; the MD5 signature is never computed.
    0x03,
    0xE8,
    0x00,
    0xF0,
    0x00,
    0x00,
    0x00,
    0x00,
};

// Header (at most 16 bytes), a VERBATIM subframe and the CRC-16, plus the 8 bytes past the end that the bit
// writer may touch. A FIXED subframe is only chosen when it is smaller than VERBATIM.
constexpr std::size_t MAX_FRAME = 16 + 1 + 2 * BLOCK_SIZE + 2 + 8;

// Frame numbers use the standard's variable-length code: 7 bits in one byte, then 5 more bits per byte.
std::uint8_t* put_frame_number(std::uint8_t* at, std::uint64_t number) noexcept {
  if (number < 0x80) {
    *at++ = static_cast<std::uint8_t>(number);
    return at;
  }
  // With b bytes the code holds 5b+1 bits, so the loop finds the smallest b that fits: 200 needs 8
  // bits, fits in 11, so b is 2 and the bytes are 0xC3 0x88.
  unsigned bytes = 2;
  while (bytes < 7 && number >= (std::uint64_t{1} << (5 * bytes + 1))) ++bytes;
  *at++ = static_cast<std::uint8_t>(((0xFF00U >> bytes) & 0xFFU) | (number >> (6 * (bytes - 1))));
  // Continuation bytes carry six bits each, most significant group first.
  for (unsigned i = bytes - 1; i-- > 0;)
    *at++ = static_cast<std::uint8_t>(0x80U | ((number >> (6 * i)) & 0x3FU));
  return at;
}

// Copies 16-bit samples into the 32-bit block, eight at a time.
void widen_samples(const std::int16_t* from, std::size_t count, std::int32_t* to) noexcept {
  using I16x8 = std::int16_t __attribute__((vector_size(16)));
  using I32x8 = std::int32_t __attribute__((vector_size(32)));
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    I16x8 narrow;
    std::memcpy(&narrow, from + i, sizeof narrow);
    const I32x8 wide = __builtin_convertvector(narrow, I32x8);
    std::memcpy(to + i, &wide, sizeof wide);
  }
  // The scalar loop handles the last count mod 8 samples the vector loop left.
  for (; i < count; ++i) to[i] = from[i];
}

std::uint32_t low16(std::int32_t sample) noexcept {
  // Keeps the two's-complement low 16 bits, so -1 becomes 0xFFFF, which also meets
  // BitWriter::put's rule of no bits above the width.
  return static_cast<std::uint32_t>(sample) & 0xFFFFU;
}

WEXO_FLAC_HOT void put_subframe(BitWriter& bits, std::span<const std::int32_t> x,
                                const SubframeChoice& choice) noexcept {
  const std::size_t n = x.size();
  switch (choice.type) {
    case SubframeType::constant:
      bits.put(0x00, 8);
      bits.put(low16(x[0]), 16);
      return;
    case SubframeType::verbatim:
      bits.put(0x02, 8);
      for (const std::int32_t sample : x) bits.put(low16(sample), 16);
      return;
    case SubframeType::fixed:
      break;
  }
  const unsigned order = choice.order;
  // A FIXED subframe header: zero padding bit, type bits 001 followed by the 3-bit order, and a
  // zero wasted-bits flag; order 2 gives 0x14.
  bits.put((8 + order) << 1, 8);
  // The first `order` samples are warm-up values written verbatim; residuals start after them.
  for (unsigned i = 0; i < order; ++i) bits.put(low16(x[i]), 16);
  bits.put(0, 2);  // Rice code with 4-bit parameters
  bits.put(choice.partition_order, 4);
  // With n 4096 and partition order 2 there are 4 partitions of 1024; the first begins at sample
  // `order`, so it carries 1024 minus order residuals, because choice.residuals is read at sample
  // positions.
  const std::size_t size = n >> choice.partition_order;
  const std::size_t parts = std::size_t{1} << choice.partition_order;
  for (std::size_t j = 0; j < parts; ++j) {
    const unsigned k = choice.rice[j];
    bits.put(k, 4);
    const std::size_t begin = j == 0 ? order : j * size;
    bits.put_rice(choice.residuals + begin, (j + 1) * size - begin, k);
  }
}

}  // namespace

// Kept behind a unique_ptr so moving an Encoder moves only the pointer; make_unique
// value-initializes it, so block and length start at zero.
struct Encoder::Work {
  Work() = default;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() { wipe_block(); }

  void wipe_block() noexcept {
    framework::wipe(block, sizeof block);
    length = 0;
  }

  std::int32_t block[BLOCK_SIZE];
  std::size_t length;
  SubframeSearch search;
};

Encoder::Encoder() : out_(OUT_CAPACITY), work_(std::make_unique<Work>()) {
  out_.append(HEAD);
}

Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

std::span<const std::int32_t> Encoder::block() const noexcept {
  return {work_->block, work_->length};
}

std::span<const std::int32_t> Encoder::block_memory() const noexcept {
  return work_->block;
}

void Encoder::append(std::span<const std::int16_t> samples) {
  Work& work = *work_;
  for (std::size_t taken = 0; taken < samples.size();) {
    // The block is topped up to 4096 at most: with 1000 pending and 5000 arriving, 3096 complete a
    // frame and the remaining 1904 stay pending.
    const std::size_t take = std::min(BLOCK_SIZE - work.length, samples.size() - taken);
    widen_samples(samples.data() + taken, take, work.block + work.length);
    work.length += take;
    taken += take;
    if (work.length == BLOCK_SIZE) write_frame();
  }
  // The total counts every appended sample, including those still pending in the block.
  total_samples_ += samples.size();
}

void Encoder::write_frame() {
  Work& work = *work_;
  const std::size_t n = work.length;
  // After an exact multiple of 4096 samples the block is empty, so finish adds no extra frame.
  if (n == 0) return;
  const std::span<const std::int32_t> x(work.block, n);
  const SubframeChoice choice = work.search.choose(x);

  // Reserving MAX_FRAME keeps the bit writer's 8-byte overrun inside the buffer; commit then
  // records only the bytes actually used.
  std::uint8_t* const frame = out_.room(MAX_FRAME);
  std::uint8_t* at = frame;
  *at++ = 0xFF;  // sync code, reserved bit, fixed block size
  *at++ = 0xF8;
  *at++ = n == BLOCK_SIZE ? 0xC5 : 0x75;  // 4096 samples or a 16-bit size below; 16 kHz
  *at++ = 0x08;                           // one channel, 16 bits
  at = put_frame_number(at, frame_number_);
  // A short last block stores n-1 in 16 bits: n 1000 writes 0x03 0xE7.
  if (n != BLOCK_SIZE) {
    *at++ = static_cast<std::uint8_t>((n - 1) >> 8);
    *at++ = static_cast<std::uint8_t>(n - 1);
  }
  *at = crc8({frame, at});
  ++at;

  BitWriter bits(at);
  put_subframe(bits, x, choice);
  bits.align();
  at = bits.end();
  // The CRC-16 spans the whole frame: header, CRC-8 and the byte-aligned subframe.
  const std::uint16_t crc = crc16({frame, at});
  *at++ = static_cast<std::uint8_t>(crc >> 8);
  *at++ = static_cast<std::uint8_t>(crc);
  out_.commit(static_cast<std::size_t>(at - frame));

  ++frame_number_;
  work.wipe_block();
}

Bytes Encoder::finish() && {
  write_frame();
  // The rate fills the top 20 bits, the three channel bits stay 0 for one channel, 15 is 16 bits
  // per sample minus one, and the low 36 bits take the total, so a count of 2^36 is written as 0.
  const std::uint64_t packed = (std::uint64_t{SAMPLE_RATE} << 44) | (std::uint64_t{15} << 36) |
                               (total_samples_ & ((std::uint64_t{1} << 36) - 1));
  for (std::size_t i = 0; i < 8; ++i) {
    // Written most significant byte first over the head's zero placeholder.
    out_[TOTAL_SAMPLES_OFFSET + i] = static_cast<std::uint8_t>(packed >> (56 - 8 * i));
  }
  // Destroying Work wipes the block; moving out_ leaves the encoder holding no output.
  work_.reset();
  return std::move(out_);
}

Wiped<std::uint64_t> fixed_residuals(std::span<const std::int32_t> samples, unsigned order) {
  static constexpr std::int64_t COEFFICIENTS[MAX_FIXED_ORDER + 1][MAX_FIXED_ORDER] = {
      {}, {1}, {2, -1}, {3, -3, 1}, {4, -6, 4, -1}};
  Wiped<std::uint64_t> out;
  // An order above 4, or two samples under order 2, returns an empty result.
  if (order > MAX_FIXED_ORDER || samples.size() <= order) return out;
  out.reserve(samples.size() - order);
  for (std::size_t i = order; i < samples.size(); ++i) {
    std::int64_t r = samples[i];
    // Order 2 predicts 2·s[i-1] − s[i-2]: samples 10, 12, 15 give r = 15 − 14 = 1, stored as 2.
    for (unsigned j = 0; j < order; ++j) r -= COEFFICIENTS[order][j] * samples[i - 1 - j];
    // For negative r this equals -2r-1 without negating r itself: r of -1 gives 1, r of -3 gives
    // 5.
    out.push_back(r >= 0 ? static_cast<std::uint64_t>(r) * 2 : static_cast<std::uint64_t>(-(r + 1)) * 2 + 1);
  }
  return out;
}

}  // namespace wexo_desktop_native::mic::flac
