/*
 * Compares the JSON of a transfer record with exact text, so key order and number format count as
 * well as the values. Each record goes through toJson and then encodeJson.
 */
#include "transfer/transfer_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/json_text.h"

namespace keldaro::transfer {
namespace {

TEST(TransferStatus, JsonHasTheRecordKeysInOrderAndErrorOnlyWhenSet) {
  TransferStatus running{.id = "t1", .name = "a.bin", .direction = "upload", .totalSize = 2048,
                         .transferred = 1024, .progress = 50, .speed = "1.0 KB/s"};
  // A copy with three fields changed, so the two expected texts differ only in progress, status
  // and the error key. Whole progress prints as 50, without a decimal, and 33.5 keeps its
  // fraction.
  TransferStatus cancelled = running;
  cancelled.status = TransferState::Cancelled;
  cancelled.error = "用户取消";
  cancelled.progress = 33.5;
  struct Case {
    const TransferStatus& in;
    const char* out;
  } const cases[] = {
      {running,
       R"({"id":"t1","name":"a.bin","direction":"upload","totalSize":2048,"transferred":1024,"progress":50,)"
       R"("speed":"1.0 KB/s","status":"processing"})"},
      {cancelled,
       R"({"id":"t1","name":"a.bin","direction":"upload","totalSize":2048,"transferred":1024,"progress":33.5,)"
       R"("speed":"1.0 KB/s","status":"cancelled","error":"用户取消"})"},
  };
  for (const auto& c : cases) {
    auto text = utils::encodeJson(toJson(c.in));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.out);
  }
}

}  // namespace
}  // namespace keldaro::transfer
