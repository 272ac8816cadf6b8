#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "files/upload.h"
#include "transfer/registry.h"

namespace keldaro::transfer {

// A ByteSource that passes reads through and reports the bytes read into a registry task, at
// most once per 200 ms by the registry's clock (updateProgress). The first report comes 200 ms
// after construction at the earliest; bytes read after the last report are left for the task's
// final state to set. Used by one thread at a time, like any ByteSource; it needs no lock of
// its own.
//
// `source` and `registry` must outlive the reader. `startOffset` is where the transfer starts in
// the file (0, or the resume offset), so reports count from the start of the file.
class TrackingReader final : public files::ByteSource {
 public:
  static constexpr auto kReportEvery = std::chrono::milliseconds(200);

  TrackingReader(files::ByteSource& source, TransferRegistry& registry, std::string taskId, int64_t startOffset = 0);

  // The wrapped read's result, unchanged.
  [[nodiscard]] Result<size_t> read(std::span<char> buf) override;

  // startOffset plus every byte read so far.
  int64_t totalRead() const { return totalRead_; }

 private:
  files::ByteSource& source_;
  TransferRegistry& registry_;
  const std::string taskId_;
  int64_t totalRead_;
  std::chrono::steady_clock::time_point lastUpdate_;
};

}  // namespace keldaro::transfer
