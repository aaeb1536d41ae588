// Memory that holds audio: every buffer is overwritten with zeros before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "framework/wipe.h"

namespace wexo_desktop_native::mic::flac {

// An allocator that zeroes a whole allocation (the vector's capacity, not only its size) before freeing it,
// so that neither growth nor destruction leaves a copy behind.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
  void deallocate(T* data, std::size_t count) noexcept {
    framework::wipe(data, count * sizeof(T));
    std::allocator<T>{}.deallocate(data, count);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

// A vector whose memory is wiped whenever it is released.
template <class T>
using Wiped = std::vector<T, WipingAllocator<T>>;

// A growable byte buffer for a FLAC stream, in memory mapped for it alone. Growth remaps the pages to a
// larger range (doubling the capacity), so no copy of the contents is left behind. Pages are made ready
// ahead of the writes, a few hundred KiB at a time, in one call to the kernel rather than one fault per
// page. On destruction the used part, then every page made ready, is overwritten with zeros before the
// pages are returned; pages beyond those were never touched. Throws std::bad_alloc when the system has no
// memory to give.
class Bytes {
 public:
  Bytes() noexcept = default;
  explicit Bytes(std::size_t capacity);
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  ~Bytes();

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  void append(std::span<const std::uint8_t> bytes);
  // Room for at least `count` bytes past the end, without changing the size; the returned pointer is valid
  // until the next growth. commit() then adds what was written there.
  std::uint8_t* room(std::size_t count);
  void commit(std::size_t count) noexcept { size_ += count; }

 private:
  void grow(std::size_t count);
  void prepare(std::size_t end) noexcept;
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t ready_ = 0;  // end of the pages made ready for writing
};

}  // namespace wexo_desktop_native::mic::flac
