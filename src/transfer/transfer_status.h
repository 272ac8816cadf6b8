#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// One transfer task as the registry keeps it and the front end sees it.

namespace keldaro::transfer {

// Where a task stands. Processing is the only state that changes; the other three are final.
enum class TransferState { Processing, Completed, Failed, Cancelled };

// "processing", "completed", "failed", "cancelled".
std::string_view stateText(TransferState state);

// A copy of one task's record. The cancel action stays in the registry: holding a copy never
// lets anyone cancel.
struct TransferStatus {
  std::string id;         // the registry key
  std::string name;       // display name of the file (a last path element)
  std::string direction;  // "upload", "download", "cross-server", or a client's value as sent
  int64_t totalSize = 0;  // bytes expected; 0 while unknown
  int64_t transferred = 0;  // bytes so far, counted from the start of the file when resumed
  double progress = 0;      // percent, not clamped
  std::string speed;        // average speed since startTime, as text
  TransferState status = TransferState::Processing;
  std::string error;  // the failure or cancellation text; "" for none
  std::chrono::steady_clock::time_point startTime;  // registration, by the registry's clock
};

// The record's JSON form: "id", "name", "direction", "totalSize", "transferred", "progress",
// "speed", "status" and "error" in that order, "error" left out when empty.
nlohmann::ordered_json toJson(const TransferStatus& status);

}  // namespace keldaro::transfer
