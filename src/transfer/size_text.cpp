#include "transfer/size_text.h"

#include <limits>

#include <fmt/format.h>

namespace keldaro::transfer {

std::string formatFileSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t q = n / 1024;
  int64_t divisor = 1024;
  int unit = 0;
  while (q >= 1024) {
    q /= 1024;
    divisor *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(divisor), "KMGTPE"[unit]);
}

std::string speedText(double bytesPerSecond) {
  if (bytesPerSecond < 1024) return fmt::format("{:.1f} B/s", bytesPerSecond);
  if (bytesPerSecond < 1048576) return fmt::format("{:.1f} KB/s", bytesPerSecond / 1024);
  return fmt::format("{:.1f} MB/s", bytesPerSecond / 1048576);
}

std::string fileSizeSpeedText(double bytesPerSecond) {
  // The conversion of a double outside int64's range is undefined: a burst over a few
  // nanoseconds of elapsed time can get there.
  constexpr double kLimit = 9223372036854775807.0;  // 2^63, the first double past the range
  int64_t whole = bytesPerSecond >= kLimit    ? std::numeric_limits<int64_t>::max()
                  : bytesPerSecond <= -kLimit ? std::numeric_limits<int64_t>::min()
                                              : static_cast<int64_t>(bytesPerSecond);
  return formatFileSize(whole) + "/s";
}

}  // namespace keldaro::transfer
