/*
 * Pins the runtime state file from both sides: the exact bytes and mode that SaveRuntime leaves on
 * disk, and what LoadRuntime makes of sound, partial and damaged text. Each test works in its own
 * temporary folder. Loading reports failure as an empty optional without a reason, while a failed
 * save carries a message.
 */
#include "config/runtime_state.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace keldaro::config {
namespace {

using test::fileMode;
using test::readFile;

namespace fs = std::filesystem;

TEST(RuntimeState, SaveWritesIndentedJsonThatLoadsBack) {
  test::TempDir dir;
  auto path = dir.path() / "runtime.json";
  RuntimeState state{.version = "1.1.10",
                     .port = 9975,
                     .pid = 4321,
                     .startedAt = "2025-03-01T14:05:09.5123+08:00"};
  ASSERT_TRUE(SaveRuntime(path, state));
  // Comparing the raw text fixes the key order, the two-space indent and the absence of a final
  // newline, which a load alone would not notice.
  EXPECT_EQ(readFile(path), R"({
  "version": "1.1.10",
  "port": 9975,
  "pid": 4321,
  "started_at": "2025-03-01T14:05:09.5123+08:00"
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(LoadRuntime(path), state);
  // One entry means that the save left no temporary file beside the state.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(RuntimeState, SaveOverwritesAnOlderState) {
  test::TempDir dir;
  auto path =
      dir.write("runtime.json",
                R"({"version": "1.0.0", "port": 9962, "pid": 1, "started_at": "x", "old": 1})");
  // All four values differ from the older file, so equality shows that none of them survived.
  RuntimeState state{.version = "1.1.10", .port = 9961, .pid = 2, .startedAt = "y"};
  ASSERT_TRUE(SaveRuntime(path, state));
  EXPECT_EQ(LoadRuntime(path), state);
}

TEST(RuntimeState, SaveIntoMissingFolderFailsNamingThePath) {
  test::TempDir dir;
  auto saved = SaveRuntime(dir.path() / "gone" / "runtime.json", RuntimeState{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("gone"), std::string::npos) << saved.error().message();
}

TEST(RuntimeState, LoadTakesZeroValuesForMissingKeysAndNoneForDamage) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<RuntimeState> want;
  };
  // One value of the wrong type rejects the whole file, whereas null counts as missing. 4294967296
  // is 2^32: cut down to a 32-bit int it would become 0 and pass for a missing port, so it must be
  // refused. 1e3 is refused although its value is whole.
  const Case cases[] = {
      {"empty object", "{}", RuntimeState{}},
      {"json null", "null", RuntimeState{}},
      {"only a version", R"({"version": "1.1.9"})",
       RuntimeState{.version = "1.1.9", .port = 0, .pid = 0, .startedAt = ""}},
      {"null values", R"({"version": null, "port": null})", RuntimeState{}},
      {"unknown keys", R"({"port": 9975, "extra": [1, {"a": 2}]})",
       RuntimeState{.version = "", .port = 9975, .pid = 0, .startedAt = ""}},
      {"negative pid", R"({"pid": -3})",
       RuntimeState{.version = "", .port = 0, .pid = -3, .startedAt = ""}},
      {"empty file", "", std::nullopt},
      {"garbage", "not json at all", std::nullopt},
      {"truncated", R"({"version": "1.1)", std::nullopt},
      {"array", "[]", std::nullopt},
      {"text", "\"1.1.10\"", std::nullopt},
      {"port as text", R"({"port": "9975"})", std::nullopt},
      {"port with fraction", R"({"port": 9975.5})", std::nullopt},
      {"port as exponent", R"({"port": 1e3})", std::nullopt},
      {"port past int", R"({"port": 4294967296})", std::nullopt},
      {"port far below int", R"({"port": -4294967296})", std::nullopt},
      {"version as number", R"({"version": 1})", std::nullopt},
      {"started_at as bool", R"({"started_at": true})", std::nullopt},
      {"pid as object", R"({"pid": {}})", std::nullopt},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write("runtime.json", c.text);
    auto got = LoadRuntime(path);
    // Stops at the first mismatch, so below this line a loaded state implies that want is set and
    // may be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(RuntimeState, LoadOfMissingFileOrFolderIsNone) {
  test::TempDir dir;
  EXPECT_EQ(LoadRuntime(dir.path() / "runtime.json"), std::nullopt);
  // Here the path exists but is a folder, which must give none just like a missing file.
  EXPECT_EQ(LoadRuntime(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace keldaro::config
