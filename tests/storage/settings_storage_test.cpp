/*
 * Checks how application settings are kept in a JSON file: defaults, the exact text written,
 * tolerant loading, failed saves and changes from several threads. Each setter changes the value
 * in memory and saves the whole record at once, so the tests compare GetSettings with the file's
 * text or with a second storage opened on the same path. The two can differ: after a failed save
 * the new value stays in memory and reaches the disk with the next save that works. Zero values
 * are left out of the file, except directUpload, which is written as null while unset.
 */
#include "storage/settings_storage.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace keldaro::storage {

// Lets gtest show settings as JSON when a comparison fails. It stands outside the unnamed
// namespace because gtest finds it by argument-dependent lookup, which does not search there.
void PrintTo(const Settings& s, std::ostream* os) { *os << encodeSettings(s).dump(); }

namespace {

using test::fileMode;
using test::readFile;

namespace fs = std::filesystem;

class SettingsStorageTest : public ::testing::Test {
 protected:
  // The data folder is not made by the fixture. A store opened on this path has to create it,
  // unless a test puts something there first.
  fs::path file() const { return dir_.path() / "data" / "settings.json"; }

  // gtest builds a new fixture for each test, so no test sees files of another.
  test::TempDir dir_;
};

TEST_F(SettingsStorageTest, NewStoreMakesItsFolderButNoFileUntilTheFirstChange) {
  auto nested = dir_.path() / "a" / "b" / "settings.json";
  // Fixed so that the expected folder mode does not depend on who runs the test: 0777 without 022
  // is 0755. The mask belongs to the whole process and is put back right after the store is built.
  mode_t old = ::umask(022);
  SettingsStorage store(nested);
  ::umask(old);

  EXPECT_EQ(fileMode(dir_.path() / "a"), 0755u);
  EXPECT_EQ(fileMode(dir_.path() / "a" / "b"), 0755u);
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_EQ(store.GetSettings(), Settings{});
  EXPECT_EQ(store.GetMainWindowSize(), (WindowSize{0, 0}));
  // directUpload has three states, and unset counts as on. Only a stored false turns it off.
  EXPECT_TRUE(store.IsDirectUploadEnabled());

  ASSERT_TRUE(store.SetWallpaper("w"));
  EXPECT_EQ(fileMode(nested), 0644u);
}

// Each setter on a fresh store: the file holds only what is set, plus directUpload, which is
// never left out.
TEST_F(SettingsStorageTest, EachSetterWritesItsFieldsAndLeavesZeroValuesOut) {
  // One setter call and the complete file text expected after it, so a field written without need
  // fails the case too.
  struct Case {
    const char* name;
    std::function<Result<void>(SettingsStorage&)> set;
    const char* file;
  };
  // Empty texts, empty lists and false flags do not appear in the file, and the two halves of
  // SetAutoOpenApps are judged separately. directUpload differs: null, false and true are each
  // written, since unset and false mean different things.
  const Case cases[] = {
      {"wallpaper", [](auto& s) { return s.SetWallpaper("a<b&c"); },
       "{\n  \"wallpaper\": \"a\\u003cb\\u0026c\",\n  \"directUpload\": null\n}"},
      {"empty wallpaper", [](auto& s) { return s.SetWallpaper(""); }, "{\n  \"directUpload\": null\n}"},
      {"theme", [](auto& s) { return s.SetTheme("dark"); },
       "{\n  \"theme\": \"dark\",\n  \"directUpload\": null\n}"},
      {"window size", [](auto& s) { return s.SetWindowSize("terminal", 300, 150); },
       "{\n  \"windowSizes\": {\n    \"terminal\": {\n      \"width\": 300,\n      \"height\": 150\n"
       "    }\n  },\n  \"directUpload\": null\n}"},
      {"eula agreed", [](auto& s) { return s.SetFernholdEula(true); },
       "{\n  \"fernholdEula\": true,\n  \"directUpload\": null\n}"},
      {"eula refused", [](auto& s) { return s.SetFernholdEula(false); }, "{\n  \"directUpload\": null\n}"},
      {"auto-open on, no apps", [](auto& s) { return s.SetAutoOpenApps(true, {}); },
       "{\n  \"autoOpenEnabled\": true,\n  \"directUpload\": null\n}"},
      {"auto-open off, apps", [](auto& s) { return s.SetAutoOpenApps(false, {"terminal", "browser"}); },
       "{\n  \"autoOpenApps\": [\n    \"terminal\",\n    \"browser\"\n  ],\n  \"directUpload\": null\n}"},
      {"main window", [](auto& s) { return s.SetMainWindowSize(1280, 720); },
       "{\n  \"mainWindowWidth\": 1280,\n  \"mainWindowHeight\": 720,\n  \"directUpload\": null\n}"},
      {"direct upload off", [](auto& s) { return s.SetDirectUpload(false); }, "{\n  \"directUpload\": false\n}"},
      {"direct upload on", [](auto& s) { return s.SetDirectUpload(true); }, "{\n  \"directUpload\": true\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, because a shared file would carry the fields of earlier
    // cases along.
    test::TempDir dir;
    SettingsStorage store(dir.path() / "settings.json");
    auto r = c.set(store);
    // The message is only evaluated when the check fails, so error() is not called on a successful
    // result.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(dir.path() / "settings.json"), c.file);
  }
}

TEST_F(SettingsStorageTest, FullRecordIsWrittenInKeyOrderAndReadBack) {
  {
    SettingsStorage store(file());
    // Set out of key order, kinds out of byte order, one kind twice.
    ASSERT_TRUE(store.SetDirectUpload(false));
    ASSERT_TRUE(store.SetMainWindowSize(1920, 1080));
    ASSERT_TRUE(store.SetWindowSize("terminal", 800, 600));
    ASSERT_TRUE(store.SetWindowSize("browser", 1024, 768));
    // Replaces the 800 by 600 stored above; the file must hold one terminal entry with 900 by 700.
    ASSERT_TRUE(store.SetWindowSize("terminal", 900, 700));
    ASSERT_TRUE(store.SetAutoOpenApps(true, {"terminal"}));
    ASSERT_TRUE(store.SetFernholdEula(true));
    ASSERT_TRUE(store.SetTheme("classic"));
    ASSERT_TRUE(store.SetWallpaper("sea"));
  }
  // The order of the calls leaves no trace: the fields come in the record's fixed order, and the
  // window kinds are sorted, browser before terminal.
  EXPECT_EQ(readFile(file()), R"({
  "wallpaper": "sea",
  "theme": "classic",
  "windowSizes": {
    "browser": {
      "width": 1024,
      "height": 768
    },
    "terminal": {
      "width": 900,
      "height": 700
    }
  },
  "fernholdEula": true,
  "autoOpenEnabled": true,
  "autoOpenApps": [
    "terminal"
  ],
  "mainWindowWidth": 1920,
  "mainWindowHeight": 1080,
  "directUpload": false
})");

  SettingsStorage reread(file());
  Settings want{
      .wallpaper = "sea",
      .theme = "classic",
      .windowSizes = {{"browser", {1024, 768}}, {"terminal", {900, 700}}},
      .fernholdEula = true,
      .autoOpenEnabled = true,
      .autoOpenApps = {"terminal"},
      .mainWindowWidth = 1920,
      .mainWindowHeight = 1080,
      .directUpload = false,
  };
  EXPECT_EQ(reread.GetSettings(), want);
  EXPECT_EQ(reread.GetMainWindowSize(), (WindowSize{1920, 1080}));
  EXPECT_FALSE(reread.IsDirectUploadEnabled());
}

// JSON that parses keeps whatever fits; only the ill-typed values are lost.
TEST_F(SettingsStorageTest, LoadKeepsWhatFitsAndDropsWrongTypes) {
  struct Case {
    const char* name;
    const char* text;
    Settings want;
  };
  // Losses stay as small as possible. In windowSizes, "a" keeps its width 300 and gets height 0
  // for the text, while "b" is dropped whole because 7 is not an object. The list of apps loses
  // only the 3. A width of 1.5 is not taken as an integer, and 4294967296 does not fit an int, so
  // both end as 0. A value of -1 does fit and is kept, as loading checks the type and not whether
  // a size makes sense.
  const Case cases[] = {
      {"null", "null", {}},
      {"array", R"([{"theme": "dark"}])", {}},
      {"text", R"("dark")", {}},
      {"empty object", "{}", {}},
      {"wrong types among good ones",
       R"({"wallpaper": 5, "theme": "dark", "windowSizes": {"a": {"width": 300, "height": "x"}, "b": 7},
           "fernholdEula": "yes", "autoOpenEnabled": true, "autoOpenApps": ["terminal", 3, "browser"],
           "mainWindowWidth": 1.5, "mainWindowHeight": 700, "directUpload": "no", "unknown": {"x": 1}})",
       {.theme = "dark",
        .windowSizes = {{"a", {300, 0}}},
        .autoOpenEnabled = true,
        .autoOpenApps = {"terminal", "browser"},
        .mainWindowHeight = 700}},
      {"nulls", R"({"wallpaper": null, "windowSizes": null, "autoOpenApps": null, "directUpload": null})", {}},
      {"sizes outside int", R"({"mainWindowWidth": 4294967296, "mainWindowHeight": -4294967296})", {}},
      {"negative size kept", R"({"mainWindowWidth": -1})", {.mainWindowWidth = -1}},
      {"containers of the wrong kind", R"({"windowSizes": [1], "autoOpenApps": {"a": "b"}})", {}},
      {"direct upload false", R"({"directUpload": false})", {.directUpload = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto path = dir.write("settings.json", c.text);
    SettingsStorage store(path);
    EXPECT_EQ(store.GetSettings(), c.want);
    // Even null or an array at the top is valid JSON, so the file is not treated as damaged.
    EXPECT_FALSE(fs::exists(path.string() + ".bad"));
  }
}

TEST_F(SettingsStorageTest, DamagedFileIsKeptAsBadAndReplacedByTheNextChange) {
  // Breaks off after a colon. The theme before it is complete, yet nothing is rescued from text
  // that does not parse: the store starts with defaults.
  const std::string damaged = "{\"theme\": \"dark\", \"wallpaper\": ";
  auto path = dir_.write("data/settings.json", damaged);
  test::LogCapture log;
  SettingsStorage store(path);

  EXPECT_EQ(store.GetSettings(), Settings{});
  EXPECT_EQ(readFile(path.string() + ".bad"), damaged);
  EXPECT_NE(log.text().find("settings.json.bad"), std::string::npos) << log.text();

  ASSERT_TRUE(store.SetWallpaper("forest"));
  // No theme here: the save writes only what the store holds, and the old text lives on in the
  // .bad copy alone.
  EXPECT_EQ(readFile(path), "{\n  \"wallpaper\": \"forest\",\n  \"directUpload\": null\n}");
  EXPECT_EQ(readFile(path.string() + ".bad"), damaged);
}

TEST_F(SettingsStorageTest, FailedWriteKeepsTheValueForTheNextSave) {
  SettingsStorage store(file());
  // This first save also creates the data folder, which create_directory below needs as a parent.
  ASSERT_TRUE(store.SetWallpaper("old"));
  // A folder where the file belongs makes the rename fail.
  fs::remove(file());
  fs::create_directory(file());

  auto r = store.SetTheme("dark");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), "");
  // The call reported an error, but the change is not rolled back.
  EXPECT_EQ(store.GetSettings().theme, "dark");
  EXPECT_TRUE(fs::is_empty(file()));
  // The blocking folder must be the only entry, so no temporary file of the failed save remains.
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    EXPECT_EQ(entry.path(), file()) << "left behind: " << entry.path();
  }

  fs::remove(file());
  // Sets only the window size, yet the theme from the failed save is written with it, because each
  // save writes the full record.
  ASSERT_TRUE(store.SetMainWindowSize(800, 600));
  EXPECT_EQ(readFile(file()),
            "{\n  \"wallpaper\": \"old\",\n  \"theme\": \"dark\",\n  \"mainWindowWidth\": 800,\n"
            "  \"mainWindowHeight\": 600,\n  \"directUpload\": null\n}");
}

TEST_F(SettingsStorageTest, MissingFolderMakesEveryChangeFail) {
  // A plain file where the folder should be: the folder cannot be made.
  dir_.write("data", "not a folder");
  // Building the store must not throw here, although its folder cannot be made. The trouble shows
  // only as a failed result of each change.
  SettingsStorage store(file());
  EXPECT_FALSE(store.SetTheme("dark"));
  EXPECT_EQ(store.GetSettings().theme, "dark");
}

TEST_F(SettingsStorageTest, ConcurrentChangesAreAllKeptInMemoryAndOnDisk) {
  SettingsStorage store(file());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Each call uses a kind of its own, kind-0-0 to kind-7-24, so a lost update shows as a
          // missing entry among the 200. The sizes vary with t and i, so the comparison with the
          // reread file would also notice mixed-up values.
          auto r = store.SetWindowSize("kind-" + std::to_string(t) + "-" + std::to_string(i), 200 + t, 150 + i);
          EXPECT_TRUE(r) << r.error().message();
        }
      });
    }
  }
  // The threads have joined at the end of the block above, so the count is final.
  EXPECT_EQ(store.GetSettings().windowSizes.size(), size_t(kThreads * kPerThread));
  SettingsStorage reread(file());
  EXPECT_EQ(reread.GetSettings(), store.GetSettings());
}

}  // namespace
}  // namespace keldaro::storage
