/*
 * Turns a task record into the JSON the front end reads, with its state as a word; startTime is
 * not written.
 */
#include "transfer/transfer_status.h"

#include <nlohmann/json.hpp>

namespace keldaro::transfer {

std::string_view stateText(TransferState state) {
  switch (state) {
    case TransferState::Processing: return "processing";
    case TransferState::Completed: return "completed";
    case TransferState::Failed: return "failed";
    case TransferState::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the four enumerators, such as a cast could make.
  return "processing";
}

nlohmann::ordered_json toJson(const TransferStatus& status) {
  nlohmann::ordered_json out{
      {"id", status.id},
      {"name", status.name},
      {"direction", status.direction},
      {"totalSize", status.totalSize},
      {"transferred", status.transferred},
      {"progress", status.progress},
      {"speed", status.speed},
      {"status", stateText(status.status)},
  };
  // ordered_json keeps insertion order, so the error lands after "status".
  if (!status.error.empty()) out["error"] = status.error;
  return out;
}

}  // namespace keldaro::transfer
