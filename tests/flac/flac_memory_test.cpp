/*
 * Checks the growable byte buffer in three ways. Appending across many reallocations keeps every
 * byte in order. Reserving room and then committing only part of it sets the size to the committed
 * count. Moving hands the storage over and leaves the source with size zero and a null data
 * pointer.
 */
#include "native/src/mic/flac_memory.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace wexo_desktop_native::mic::flac {
namespace {

TEST(FlacBytes, GrowingKeepsTheContents) {
  Bytes bytes(4096);
  std::vector<std::uint8_t> expected;
  // The 200 chunks of 1000 + 37·round bytes add up to 936300 bytes, far past the initial 4096, so
  // the buffer must regrow many times. The iota byte values wrap at 256.
  for (std::size_t round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> chunk(1000 + round * 37);
    std::iota(chunk.begin(), chunk.end(), static_cast<std::uint8_t>(round));
    bytes.append(chunk);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  }
  ASSERT_EQ(bytes.size(), expected.size());
  EXPECT_GE(bytes.capacity(), bytes.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.data()));
}

TEST(FlacBytes, RoomThenCommit) {
  Bytes bytes(16);
  std::uint8_t* at = bytes.room(10000);
  for (int i = 0; i < 5; ++i) at[i] = static_cast<std::uint8_t>(i + 1);
  bytes.commit(5);
  EXPECT_EQ(bytes.size(), 5U);
  EXPECT_GE(bytes.capacity(), 10000U);
  EXPECT_EQ(bytes[4], 5);
}

TEST(FlacBytes, MovesLeaveTheSourceEmpty) {
  Bytes a(100);
  a.append(std::vector<std::uint8_t>{1, 2, 3});
  Bytes b = std::move(a);
  EXPECT_EQ(a.size(), 0U);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  EXPECT_EQ(a.data(), nullptr);
  ASSERT_EQ(b.size(), 3U);
  EXPECT_EQ(b[2], 3);
  Bytes c;
  EXPECT_TRUE(c.empty());
  c.append(std::vector<std::uint8_t>{9});
  c = std::move(b);
  EXPECT_EQ(c.size(), 3U);
}

}  // namespace
}  // namespace wexo_desktop_native::mic::flac
