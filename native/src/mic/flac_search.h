// The encoder's choice of subframe for one block: CONSTANT, the cheapest FIXED predictor with its residual
// partitioning and Rice parameters, or VERBATIM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wexo_desktop_native::mic::flac {

inline constexpr std::size_t BLOCK_SIZE = 4096;
inline constexpr unsigned MAX_FIXED_ORDER = 4;
inline constexpr unsigned MAX_PARTITION_ORDER = 8;
inline constexpr unsigned MAX_RICE_PARAMETER = 14;

enum class SubframeType : std::uint8_t { constant, verbatim, fixed };

// The outcome of a search. For FIXED, `rice` holds 2^partition_order parameters and `residuals` the
// zig-zag residuals indexed by sample position (the first `order` entries are unused); both point into the
// search's memory and stay valid until its next call.
struct SubframeChoice {
  SubframeType type = SubframeType::verbatim;
  unsigned order = 0;
  unsigned partition_order = 0;
  const std::uint8_t* rice = nullptr;
  const std::uint32_t* residuals = nullptr;
};

// Working memory for the search, reused from frame to frame so that encoding allocates nothing. Holds values
// derived from audio, so it is wiped when destroyed. Not thread-safe; about 140 KiB, keep it on the heap.
//
// The outcome is exactly that of costing every predictor order at every partition order with the Rice
// parameters chosen among three candidates; bounds only skip work whose outcome cannot matter.
class SubframeSearch {
 public:
  SubframeSearch() = default;
  SubframeSearch(const SubframeSearch&) = delete;
  SubframeSearch& operator=(const SubframeSearch&) = delete;
  ~SubframeSearch();

  // samples: 1 to 4096 values within the signed 16-bit range.
  SubframeChoice choose(std::span<const std::int32_t> samples);

 private:
  static constexpr std::size_t NODES = std::size_t{2} << MAX_PARTITION_ORDER;  // heap-numbered, root at 1
  static constexpr std::size_t PARTITIONS = std::size_t{1} << MAX_PARTITION_ORDER;
  static constexpr std::size_t RICE_RANGE = 16;
  static constexpr unsigned NO_ORDER = MAX_FIXED_ORDER + 1;

  void compute_residuals(const std::int32_t* x, std::size_t n, unsigned max_order, unsigned fine_level);
  std::uint64_t rough_bound(std::size_t n, unsigned order, unsigned fine_level);
  std::uint64_t limit(unsigned order) const;
  void evaluate(std::size_t n, unsigned order, unsigned levels, unsigned fine_level);
  bool finest_floor(std::size_t n, unsigned order, unsigned levels);
  bool finest_floor16(unsigned order, unsigned levels);
  std::uint64_t least_bits(std::size_t node, std::size_t begin, std::size_t size, std::uint64_t count);
  std::uint64_t widen(std::size_t node, std::size_t begin, std::size_t size, std::uint64_t count,
                      std::uint64_t least);
  void plan(std::size_t n, unsigned order, unsigned levels);
  void cost(std::size_t n, unsigned order, unsigned levels);
  void fill(std::size_t node, std::size_t begin, std::size_t size, unsigned low, unsigned high);

  // Zig-zag residuals of every fixed order, by sample position; positions before the order hold 0.
  alignas(64) std::uint32_t residuals_[MAX_FIXED_ORDER + 1][BLOCK_SIZE];
  // Residuals of the order being costed.
  const std::uint32_t* current_ = nullptr;
  // Residual sums of the partitions at the finest partition order the block allows.
  std::uint64_t fine_sums_[MAX_FIXED_ORDER + 1][PARTITIONS];
  // Per order, a lower bound of its cost and each finest partition's share of it, in 1/65536 bits.
  std::uint64_t rough_[MAX_FIXED_ORDER + 1];
  std::uint64_t rough_q16_[MAX_FIXED_ORDER + 1][PARTITIONS];
  // Per partition (node of the binary tree of partition orders, root 1, children 2i and 2i+1): residual sum,
  // first Rice candidate, the parameters that this partition and the partitions containing it consider,
  // the parameters whose shifted sums are filled in, and those sums: the residuals shifted right by the
  // parameter, added up. Entries outside the filled range are stale.
  std::uint64_t sums_[NODES];
  std::uint8_t start_[NODES];
  std::uint8_t low_[NODES];
  std::uint8_t high_[NODES];
  std::uint8_t filled_low_[NODES];
  std::uint8_t filled_high_[NODES];
  alignas(64) std::uint32_t shifted_[NODES][RICE_RANGE];
  // Sum of the exact least Rice bits of the finest partitions of the order being costed.
  std::uint64_t floor_bits_ = 0;
  // Finest partitions whose least Rice bits may lie outside the first window of parameters.
  std::uint16_t widen_[PARTITIONS];
  // Parameters of: the partition order being costed, the best one of the current predictor order, the best
  // predictor order so far.
  std::uint8_t rice_[3][PARTITIONS];
  std::uint8_t* trial_ = rice_[0];
  std::uint8_t* order_best_ = rice_[1];
  std::uint8_t* best_ = rice_[2];
  // The best subframe so far: its cost in bits, its predictor order (none: VERBATIM), its partition order.
  std::uint64_t best_bits_ = 0;
  unsigned best_order_ = NO_ORDER;
  unsigned best_partition_order_ = 0;
};

}  // namespace wexo_desktop_native::mic::flac
