/*
 * Adds up the bytes passing through a wrapped source and hands the running total to the registry
 * at intervals.
 */
#include "transfer/tracking_reader.h"

#include <utility>

namespace keldaro::transfer {

TrackingReader::TrackingReader(files::ByteSource& source, TransferRegistry& registry, std::string taskId,
                               int64_t startOffset)
    : source_(source),
      registry_(registry),
      taskId_(std::move(taskId)),
      totalRead_(startOffset),
      lastUpdate_(registry.now()) {}

Result<size_t> TrackingReader::read(std::span<char> buf) {
  auto n = source_.read(buf);
  if (n && *n > 0) {
    totalRead_ += static_cast<int64_t>(*n);
    auto now = registry_.now();
    // Strictly more: a read exactly 200 ms after the last report only raises the total, which the
    // next report includes.
    if (now - lastUpdate_ > kReportEvery) {
      registry_.updateProgress(taskId_, totalRead_);
      lastUpdate_ = now;
    }
  }
  return n;
}

}  // namespace keldaro::transfer
