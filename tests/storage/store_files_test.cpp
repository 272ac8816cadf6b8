// What every store does with its file beyond the record: the mode a save leaves and the
// temporaries of cut saves it clears when it loads.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "storage/db_history.h"
#include "storage/settings_storage.h"
#include "storage/ssh_history.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace keldaro::storage {
namespace {

using test::fileMode;

namespace fs = std::filesystem;

using test::namesIn;

// Opens the store on `file`, runs `loaded`, then saves one change.
using OpenAndSave = std::function<Result<void>(const fs::path& file, const std::function<void()>& loaded)>;

template <class Item>
OpenAndSave historyStore(Item item) {
  return [item](const fs::path& file, const std::function<void()>& loaded) {
    HistoryStore<Item> store({.file = file});
    loaded();
    return store.AddHistory(item);
  };
}

struct Case {
  const char* fileName;
  const char* emptyText;
  OpenAndSave openAndSave;
  unsigned modeAfterSave;  // of a file that was 0644
};

const Case kCases[] = {
    {"ssh_history.json", "[]",
     [](const fs::path& file, const std::function<void()>& loaded) {
       Storage store(file, config::kDefaultSecretKey);
       loaded();
       return store.AddHistory({.host = "h", .port = 22, .username = "u", .authType = "password", .password = "pw"});
     },
     0600},
    {"mysql_history.json", "[]", historyStore(MySQLHistoryItem{.host = "h", .port = 3306, .username = "u", .password = "pw"}), 0600},
    {"pg_history.json", "[]", historyStore(PGHistoryItem{.host = "h", .port = 5432, .username = "u", .password = "pw"}), 0600},
    {"mongo_history.json", "[]", historyStore(MongoHistoryItem{.host = "h", .port = 27017, .username = "u", .password = "pw"}), 0600},
    {"redis_history.json", "[]", historyStore(RedisHistoryItem{.host = "h", .port = 6379, .password = "pw"}), 0600},
    // Nothing in it is secret: a mode the user chose stays.
    {"settings.json", "{}",
     [](const fs::path& file, const std::function<void()>& loaded) {
       SettingsStorage store(file);
       loaded();
       return store.SetTheme("dark");
     },
     0644},
};

// Sealed secrets open with the built-in passphrase, so a store with secrets that anyone may read
// gives them away: each save closes it again.
TEST(StoreFiles, SaveOfALooseFileLeavesTheStoresMode) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fileName);
    test::TempDir dir;
    auto file = dir.write(c.fileName, c.emptyText);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(c.openAndSave(file, [] {}));
    EXPECT_EQ(fileMode(file), c.modeAfterSave);
  }
}

TEST(StoreFiles, LoadRemovesTheTemporariesOfCutSaves) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fileName);
    test::TempDir dir;
    auto file = dir.write(c.fileName, c.emptyText);
    const std::string prefix = std::string(".") + c.fileName + ".tmp-";
    for (const char* suffix : {"a1b2c3", "XyZ987", "000000"}) dir.write(prefix + suffix, "[{\"password\": \"sealed\"");
    // The neighbours' temporaries belong to their own stores.
    dir.write(".neighbour.json.tmp-a1b2c3", "theirs");

    const std::set<std::string> left = {c.fileName, ".neighbour.json.tmp-a1b2c3"};
    ASSERT_TRUE(c.openAndSave(file, [&] { EXPECT_EQ(namesIn(dir.path()), left); }));
    EXPECT_EQ(namesIn(dir.path()), left);
  }
}

}  // namespace
}  // namespace keldaro::storage
