#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldaro::ssh {

// The last `capacity` bytes of an output stream and the count of every byte ever written, read by
// absolute offset. No lock of its own: the owner's lock guards it. Memory follows what is held:
// the storage grows (doubling) with the output up to `capacity`, so a quiet terminal costs what it
// printed, not a whole ring. Once full, writing costs the bytes written, never a move of what is
// held.
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity = 1 << 20) : capacity_(std::max<size_t>(capacity, 1)) {}

  void Write(std::string_view p) {
    total_ += static_cast<int64_t>(p.size());
    if (p.size() >= capacity_) p = p.substr(p.size() - capacity_);
    reserveFor(std::min(held_ + p.size(), capacity_));
    size_t cap = buf_.size();
    size_t end = (start_ + held_) % cap;
    size_t first = std::min(p.size(), cap - end);
    std::copy_n(p.data(), first, buf_.data() + end);
    std::copy_n(p.data() + first, p.size() - first, buf_.data());
    held_ += p.size();
    if (held_ > cap) {
      start_ = (start_ + held_ - cap) % cap;
      held_ = cap;
    }
  }

  struct Slice {
    std::string bytes;
    int64_t next = 0;
  };
  // From `offset`, raised to the oldest byte held and lowered to the total; total as the next offset.
  Slice readFrom(int64_t offset) const {
    int64_t oldest = total_ - static_cast<int64_t>(held_);
    int64_t from = std::clamp(offset, oldest, total_);
    size_t skip = static_cast<size_t>(from - oldest);
    size_t n = held_ - skip;
    Slice out{std::string(n, '\0'), total_};
    if (n == 0) return out;
    size_t cap = buf_.size();
    size_t at = (start_ + skip) % cap;
    size_t first = std::min(n, cap - at);
    std::copy_n(buf_.data() + at, first, out.bytes.data());
    std::copy_n(buf_.data(), n - first, out.bytes.data() + first);
    return out;
  }

  int64_t total() const { return total_; }
  // Bytes of storage in use, for memory checks.
  size_t allocated() const { return buf_.capacity(); }

 private:
  // Makes room for `bytes` held. Until the ring is full nothing has wrapped (start_ is 0), so the
  // held bytes keep their place when the storage grows.
  void reserveFor(size_t bytes) {
    if (bytes <= buf_.size()) return;
    size_t size = std::max<size_t>(buf_.size(), 4096);
    while (size < bytes) size *= 2;
    size = std::min(size, capacity_);
    std::vector<char> grown(size);
    std::copy_n(buf_.data(), held_, grown.data());
    buf_.swap(grown);
  }

  size_t capacity_;
  std::vector<char> buf_;  // grows to capacity_, then stays
  size_t start_ = 0;       // index of the oldest byte held
  size_t held_ = 0;
  int64_t total_ = 0;
};

}  // namespace keldaro::ssh
