/*
 * Bytes is a growable byte buffer living in private anonymous mmap pages. room makes count bytes
 * writable past the used size, growing the mapping with mremap and pre-faulting pages ahead with
 * madvise; callers write there and then commit, as append does. Releasing zeros every byte that
 * may have been written before unmapping.
 */
#include "native/src/mic/flac_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace wexo_desktop_native::mic::flac {
namespace {

// How far ahead of the writes pages are made ready.
constexpr std::size_t READY_AHEAD = 262144;

std::size_t whole_pages(std::size_t bytes) {
  // The page size is asked for once, on first use.
  static const auto PAGE = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
  return (bytes + PAGE - 1) / PAGE * PAGE;
}

}  // namespace

Bytes::Bytes(std::size_t capacity) {
  // Zero capacity maps nothing; grow later handles the null data_.
  if (capacity == 0) return;
  const std::size_t bytes = whole_pages(capacity);
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(mapped);
  capacity_ = bytes;
}

// The source is left empty, so its destructor unmaps and wipes nothing.
Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      ready_(std::exchange(other.ready_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    ready_ = std::exchange(other.ready_, 0);
  }
  return *this;
}

Bytes::~Bytes() {
  release();
}

void Bytes::release() noexcept {
  if (data_ == nullptr) return;
  framework::wipe(data_, size_);
  // Bytes between size_ and ready_ can hold writes that were never committed, such as a frame's
  // slack from room, so the wipe reaches whichever end is further.
  framework::wipe(data_, std::max(ready_, size_));
  munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  ready_ = 0;
}

void Bytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::uint8_t* Bytes::room(std::size_t count) {
  if (capacity_ - size_ < count) grow(count);
  if (size_ + count > ready_) prepare(size_ + count);
  return data_ + size_;
}

void Bytes::grow(std::size_t count) {
  // Capacity at least doubles: 262144 bytes with 44 free and 100 requested grows to 524288.
  const std::size_t capacity = whole_pages(std::max(size_ + count, 2 * capacity_));
  if (data_ == nullptr) {
    *this = Bytes(capacity);
    return;
  }
  // The pages move to the new range; none of the contents stays behind at the old one.
  void* moved = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  // When mremap fails the old mapping and its contents stay as they were.
  if (moved == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(moved);
  capacity_ = capacity;
}

void Bytes::prepare(std::size_t end) noexcept {
  // Pages are readied up to 256 KiB past end, capped at capacity. room has already grown capacity
  // to cover end, so until lies past ready_ and the advised length is positive.
  const std::size_t until = std::min(capacity_, whole_pages(end + READY_AHEAD));
  // Where the kernel cannot do this, the pages are filled in as they are first written.
  madvise(data_ + ready_, until - ready_, MADV_POPULATE_WRITE);
  ready_ = until;
}

}  // namespace wexo_desktop_native::mic::flac
