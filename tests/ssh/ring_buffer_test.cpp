// The terminal output ring: what it keeps, by offset, and that its storage follows the output.
#include "ssh/ring_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldaro::ssh {
namespace {

// A stream of `n` bytes whose every byte tells its position, so a misplaced byte shows.
std::string pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 23);
  return s;
}

TEST(RingBufferTest, KeepsTheLastCapacityBytesAcrossGrowthAndWrapping) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<size_t> writes;  // sizes, written in turn
  } const cases[] = {
      {"empty", 1 << 20, {}},
      {"small", 1 << 20, {5, 0, 7}},
      {"grows past several steps", 1 << 20, {4000, 5000, 70000, 300000}},
      {"fills exactly", 1 << 16, {1 << 15, 1 << 15}},
      {"wraps after growing", 1 << 16, {10000, 30000, 40000, 50000, 3}},
      {"one write larger than the ring", 1 << 16, {100, 200000, 17}},
      {"capacity not a power of two", 10000, {3000, 4000, 5000, 9999, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingBuffer ring(c.capacity);
    size_t total = 0;
    for (size_t n : c.writes) {
      ring.Write(pattern(total, n));
      total += n;
      const size_t held = std::min(total, c.capacity);
      ASSERT_EQ(ring.total(), static_cast<int64_t>(total));
      ASSERT_LE(ring.allocated(), c.capacity);
      // Storage at most twice what is held (and a first step), never the whole ring up front.
      ASSERT_LE(ring.allocated(), std::max<size_t>(2 * held, 4096));
      auto all = ring.readFrom(0);
      ASSERT_EQ(all.next, static_cast<int64_t>(total));
      ASSERT_EQ(all.bytes, pattern(total - held, held));
    }
    const auto t = static_cast<int64_t>(total);
    const size_t held = std::min(total, c.capacity);
    struct Read {
      int64_t offset;
      size_t bytes;
    } const reads[] = {{-5, held}, {t, 0}, {t + 9, 0}, {t - 1, std::min<size_t>(held, 1)}, {t - static_cast<int64_t>(held) / 2, held / 2}};
    for (const auto& r : reads) {
      SCOPED_TRACE(r.offset);
      auto part = ring.readFrom(r.offset);
      EXPECT_EQ(part.next, t);
      EXPECT_EQ(part.bytes, pattern(total - r.bytes, r.bytes));
    }
  }
}

TEST(RingBufferTest, AQuietRingAllocatesNothing) {
  RingBuffer ring;
  EXPECT_EQ(ring.allocated(), 0u);
  EXPECT_EQ(ring.readFrom(0).bytes, "");
}

}  // namespace
}  // namespace keldaro::ssh
