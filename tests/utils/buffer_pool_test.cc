#include "utils/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace vorpel::utils {
namespace {

std::string BufferOf(std::size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  buffer.assign(10, 'x');
  return buffer;
}

TEST(BufferPoolTest, ReturnedBufferComesBackEmptyWithItsStorage) {
  BufferPool pool;
  std::string buffer = BufferOf(64 * 1024);
  const char* storage = buffer.data();
  pool.Put(std::move(buffer));

  std::string again = pool.Get();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  EXPECT_GE(again.capacity(), 64u * 1024);
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(pool.IdleBytes(), 0u);
  EXPECT_TRUE(pool.Get().empty());
}

// Many buffers waiting for a broker at once must all be reusable; what the
// pool keeps is bounded by bytes, not by how many there are.
TEST(BufferPoolTest, KeepsIdleBuffersUpToItsByteBound) {
  BufferPool pool(/*max_idle_bytes=*/100 * 1000, /*max_capacity=*/50 * 1000);
  for (int i = 0; i < 400; ++i) pool.Put(BufferOf(200));
  EXPECT_EQ(pool.Idle(), 400u);

  for (int i = 0; i < 10; ++i) pool.Put(BufferOf(10 * 1000));
  EXPECT_LE(pool.IdleBytes(), 100u * 1000);
  EXPECT_GT(pool.IdleBytes(), 100u * 1000 - 10 * 1000);
  const std::size_t kept = pool.Idle();

  // A buffer that does not fit is released; one taken out makes room again.
  pool.Put(BufferOf(40 * 1000));
  EXPECT_EQ(pool.Idle(), kept);
  const std::size_t taken = pool.Get().capacity();
  pool.Put(BufferOf(taken));
  EXPECT_EQ(pool.Idle(), kept);
}

TEST(BufferPoolTest, ReleasesABufferLargerThanItsCapacityBound) {
  BufferPool pool(/*max_idle_bytes=*/1 << 20, /*max_capacity=*/4096);
  pool.Put(BufferOf(8192));
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(pool.IdleBytes(), 0u);
  pool.Put(BufferOf(4000));
  EXPECT_EQ(pool.Idle(), 1u);
}

}  // namespace
}  // namespace vorpel::utils
