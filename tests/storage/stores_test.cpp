#include "storage/stores.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/temp_dir.h"
#include "utils/secure.h"

namespace keldaro::storage {
namespace {

namespace fs = std::filesystem;

struct ScopedUmask {
  mode_t previous = ::umask(022);
  ~ScopedUmask() { ::umask(previous); }
};

// The SSH history's first sealed password, opened with `passphrase`.
std::string firstPassword(const fs::path& file, const std::string& passphrase) {
  auto doc = nlohmann::json::parse(test::readFile(file), nullptr, false);
  if (!doc.is_array() || doc.empty()) return "<no entry>";
  auto plain = utils::SecureDecrypt(doc[0].value("password", ""), passphrase);
  return plain ? *plain : "<" + plain.error().message() + ">";
}

// The default folder of a server is "data" under the working folder: every store's file is
// there, the folder made 0755, and the SSH history pinned to it before the working folder moves.
TEST(Stores, EveryStoreLivesInTheDataFolder) {
  ScopedUmask mask;
  test::TempDir dir;
  std::optional<test::ScopedChdir> chdir(dir.path());
  Stores stores("data");
  EXPECT_EQ(test::fileMode(dir.path() / "data"), 0755u);
  struct Case {
    const char* file;
    const fs::path& path;
  };
  const Case cases[] = {
      {"data/settings.json", stores.settings.file()},       {"data/mysql_history.json", stores.mysqlHistory.file()},
      {"data/pg_history.json", stores.pgHistory.file()},     {"data/mongo_history.json", stores.mongoHistory.file()},
      {"data/redis_history.json", stores.redisHistory.file()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path, fs::path(c.file));
  ASSERT_TRUE(stores.sshHistory.file().is_absolute());
  EXPECT_EQ(stores.sshHistory.file(), fs::absolute("data/ssh_history.json"));

  ASSERT_TRUE(stores.redisHistory.AddHistory({.host = "h", .port = 6379, .password = "pw"}));
  EXPECT_EQ(test::fileMode(dir.path() / "data/redis_history.json"), 0600u);
  EXPECT_EQ(stores.redisHistory.GetHistory().at(0).password, "pw");

  // Until its owner sets its own, the built-in history passphrase seals.
  chdir.reset();
  const fs::path sshFile = dir.path() / "data" / "ssh_history.json";
  ASSERT_TRUE(stores.sshHistory.AddHistory({.host = "h", .port = 22, .username = "u", .password = "pw"}));
  EXPECT_EQ(firstPassword(sshFile, std::string(kDefaultHistoryPassphrase)), "pw");
  stores.sshHistory.SetSecretKey("server pass");
  ASSERT_TRUE(stores.sshHistory.AddHistory({.host = "h", .port = 22, .username = "u", .password = "pw2"}));
  EXPECT_EQ(firstPassword(sshFile, "server pass"), "pw2");
}

TEST(Stores, MissingParentsOfTheFolderAreMade) {
  ScopedUmask mask;
  test::TempDir dir;
  Stores stores(dir.path() / "a" / "b" / "data");
  EXPECT_EQ(test::fileMode(dir.path() / "a"), 0755u);
  EXPECT_EQ(test::fileMode(dir.path() / "a" / "b" / "data"), 0755u);
  ASSERT_TRUE(stores.settings.SetTheme("dark"));
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / "data" / "settings.json"));
}

}  // namespace
}  // namespace keldaro::storage
