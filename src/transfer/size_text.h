#pragma once

#include <cstdint>
#include <string>

// The size and speed texts of transfer tasks, as the front end shows them.

namespace keldaro::transfer {

// `n` bytes in binary units with one decimal: below 1024 "<n> B" (negative counts included),
// else the largest of KB, MB, GB, TB, PB, EB that leaves at least 1: 1024 → "1.0 KB",
// 1048575 → "1024.0 KB", 1048576 → "1.0 MB".
std::string formatFileSize(int64_t n);

// An average speed with one decimal in B/s, KB/s or MB/s (never larger): 1023 → "1023.0 B/s",
// 1024 → "1.0 KB/s", 1048576 → "1.0 MB/s".
std::string speedText(double bytesPerSecond);

// An average speed as whole bytes per second in formatFileSize's units, plus "/s": 512 →
// "512 B/s", 1536.9 → "1.5 KB/s". Rates beyond a signed 64-bit count read as the largest one.
std::string fileSizeSpeedText(double bytesPerSecond);

}  // namespace keldaro::transfer
