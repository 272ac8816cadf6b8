#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldaro::ssh {

// The last `capacity` bytes of an output stream and the count of every byte ever written, read by
// absolute offset. No lock of its own: the owner's lock guards it. Writing costs the bytes written,
// never a move of what is held.
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity = 1 << 20) : buf_(capacity) {}

  void Write(std::string_view p) {
    total_ += static_cast<int64_t>(p.size());
    size_t cap = buf_.size();
    if (p.size() >= cap) p = p.substr(p.size() - cap);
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
    size_t cap = buf_.size();
    size_t at = (start_ + skip) % cap;
    Slice out{std::string(n, '\0'), total_};
    size_t first = std::min(n, cap - at);
    std::copy_n(buf_.data() + at, first, out.bytes.data());
    std::copy_n(buf_.data(), n - first, out.bytes.data() + first);
    return out;
  }

  int64_t total() const { return total_; }

 private:
  std::vector<char> buf_;
  size_t start_ = 0;  // index of the oldest byte held
  size_t held_ = 0;
  int64_t total_ = 0;
};

}  // namespace keldaro::ssh
