#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace keldaro::http {

// A request body read in pieces. Used from the one thread that runs the request's handler.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads up to buf.size() bytes into buf; returns 0 once the body has ended.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // Reads the rest of the body whole, for decoding in memory (bindJson does). A source may cap
  // it: a request's body fails beyond its Context's body limit, and the request is answered 413.
  // Here: no cap.
  [[nodiscard]] virtual Result<std::string> readWhole();
};

// A body held in memory: for tests and for bodies already read whole.
class StringBodyStream : public BodyStream {
 public:
  explicit StringBodyStream(std::string data) : data_(std::move(data)) {}
  [[nodiscard]] Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads what is left of `body`, failing once more than `limit` bytes arrive (an error with
// code() 413).
[[nodiscard]] Result<std::string> readAll(BodyStream& body, std::size_t limit = SIZE_MAX);

}  // namespace keldaro::http
