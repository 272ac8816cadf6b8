/*
 * Exercises the stores that remember database connections for MySQL, PostgreSQL, MongoDB and
 * Redis, each backed by one JSON file. Tests add, list and delete entries, then compare the file's
 * exact text or the JSON made from the listing. A fixed time zone and a clock moved by hand make
 * identifiers and times predictable, and sealed passwords are swapped for readable markers before
 * comparing. Together the cases pin down which fields identify a connection, what a repeated one
 * replaces, and how damaged files and passwords that do not decrypt are handled.
 */
#include "storage/db_history.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/file_io.h"
#include "utils/json_text.h"
#include "utils/secure.h"

namespace keldaro::storage {
namespace {

namespace chr = std::chrono;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the process's time zone while it lives: identifiers and times are local.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied at once, because setenv may invalidate the pointer that getenv returned. An unset
    // variable stays nullopt, so that the destructor removes TZ instead of leaving it empty.
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // tzset() has to follow the change here too, since the C library goes on using the zone it last
  // loaded.
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// 2025-03-01 14:05:09.5 at UTC+8.
const chr::system_clock::time_point kStart =
    chr::sys_days{chr::year(2025) / chr::March / 1} + 6h + 5min + 9s + 500ms;

// A read failure becomes part of the returned text, so a comparison fails with the reason on show.
std::string fileText(const fs::path& path) {
  auto text = utils::readWholeFile(path);
  return text ? *text : "unreadable: " + text.error().message();
}

// The file's text with each encrypted password shown as "<sealed:SECRET>" after checking that
// it decrypts under `passphrase`, so that texts with fresh nonces compare exactly.
std::string shownWithSecrets(const fs::path& path, const std::string& passphrase) {
  std::string text = fileText(path);
  // With exceptions off, a parse failure gives a discarded value, which is not an array. Such text
  // comes back as it is and shows up in the failed comparison.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) return text;
  for (const auto& entry : doc) {
    if (!entry.is_object() || !entry.contains("password")) continue;
    std::string sealed = entry["password"].get<std::string>();
    auto secret = utils::SecureDecrypt(sealed, passphrase);
    std::string shown = secret ? "<sealed:" + *secret + ">" : "<undecryptable>";
    // Replaces inside the original text instead of dumping `doc` again, so that indentation and
    // key order remain under test. The search includes the quotes to match a whole string value;
    // at + 1 then skips the opening one.
    if (auto at = text.find('"' + sealed + '"'); at != std::string::npos) {
      text.replace(at + 1, sealed.size(), shown);
    }
  }
  return text;
}

template <class Item>
std::string answered(const std::vector<Item>& items) {
  // ordered_json keeps keys in the order they were inserted, where plain json would sort them, and
  // the expected strings depend on that order.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& item : items) list.push_back(toJson(item));
  auto text = utils::encodeJson(list);
  return text ? *text : "error: " + text.error().message();
}

// Owns the directory, the zone and the clock that the stores of one test share. Opening the same
// name twice gives two stores on one file, which is how tests see what was really saved.
class DbHistoryTest : public ::testing::Test {
 protected:
  template <class Item>
  std::unique_ptr<HistoryStore<Item>> open(const std::string& name,
                                           std::string passphrase = std::string(kDefaultHistoryPassphrase)) {
    // The clock callback reads now_ at each call, so moving now_ also moves the time for stores
    // that are already open. It captures the fixture, which the store must not outlive.
    return std::make_unique<HistoryStore<Item>>(typename HistoryStore<Item>::Options{
        .file = dir_.path() / name,
        .passphrase = std::move(passphrase),
        .now = [this] { return now_; },
    });
  }

  // Adds `item` at the current test time, then moves the clock one second on.
  template <class Item>
  void add(HistoryStore<Item>& store, Item item) {
    // Since the clock moves only after the add, the first entry of a test is stamped 14:05:09.5,
    // the second 14:05:10.5, and so on.
    auto r = store.AddHistory(std::move(item));
    ASSERT_TRUE(r) << r.error().message();
    now_ += 1s;
  }

  // Reopens the file and rewrites it unchanged: what a later start would make of it.
  template <class Item>
  std::string rewrittenAfterReopen(const std::string& name) {
    auto again = open<Item>(name);
    // No entry has this identifier, yet the delete still writes the file, so the entries pass once
    // through loading and saving.
    auto r = again->DeleteHistory("no-such-id");
    EXPECT_TRUE(r) << r.error().message();
    return shownWithSecrets(dir_.path() / name, std::string(kDefaultHistoryPassphrase));
  }

  // POSIX counts offsets westward, so "CST-8" is eight hours ahead of UTC.
  ScopedTimeZone zone_{"CST-8"};
  test::TempDir dir_;
  chr::system_clock::time_point now_ = kStart;
};

TEST_F(DbHistoryTest, MySQLMatchesHostPortAndUserAndReplacesDatabaseContainerAndPassword) {
  // The six adds below are stamped from 14:05:09.5 to 14:05:14.5 and leave four entries, as the
  // fifth and sixth match the first and second.
  auto store = open<MySQLHistoryItem>("mysql.json");
  add(*store, {.host = "db1", .port = 3306, .username = "root", .password = "s1", .database = "app",
               .container = "mysql8", .alias = "prod"});
  add(*store, {.host = "db1", .port = 3306, .username = "admin", .password = "s2", .database = "app",
               .container = "c1", .alias = "a"});
  add(*store, {.host = "DB1", .port = 3306, .username = "root"});   // host case differs: new
  add(*store, {.host = "db1", .port = 3307, .username = "root"});   // port differs: new
  add(*store, {.host = "db1", .port = 3306, .username = "root", .password = "s3", .database = "other",
               .container = "mariadb", .alias = "renamed"});        // replaces, keeps the alias
  add(*store, {.host = "db1", .port = 3306, .username = "admin"});  // empty values clear

  // Latest use comes first. An entry keeps the identifier of its first add while last_used moves
  // on: root has the identifier from 14:05:09 and the time of the fifth add, 14:05:13.5. Empty
  // password, database, container and alias are left out, and `encrypted` is true even without a
  // password.
  const std::string expected = R"([
  {
    "id": "20250301140510m",
    "host": "db1",
    "port": 3306,
    "username": "admin",
    "encrypted": true,
    "last_used": "2025-03-01T14:05:14.5+08:00",
    "alias": "a"
  },
  {
    "id": "20250301140509m",
    "host": "db1",
    "port": 3306,
    "username": "root",
    "password": "<sealed:s3>",
    "database": "other",
    "container": "mariadb",
    "encrypted": true,
    "last_used": "2025-03-01T14:05:13.5+08:00",
    "alias": "prod"
  },
  {
    "id": "20250301140512m",
    "host": "db1",
    "port": 3307,
    "username": "root",
    "encrypted": true,
    "last_used": "2025-03-01T14:05:12.5+08:00"
  },
  {
    "id": "20250301140511m",
    "host": "DB1",
    "port": 3306,
    "username": "root",
    "encrypted": true,
    "last_used": "2025-03-01T14:05:11.5+08:00"
  }
])";
  EXPECT_EQ(shownWithSecrets(store->file(), std::string(kDefaultHistoryPassphrase)), expected);
  // Loading and saving again must change nothing, so no field is lost or altered on the way
  // through the file.
  EXPECT_EQ(rewrittenAfterReopen<MySQLHistoryItem>("mysql.json"), expected);
}

TEST_F(DbHistoryTest, PGKeepsTheFirstAliasAndAlwaysWritesTheUser) {
  auto store = open<PGHistoryItem>("pg.json");
  add(*store, {.host = "pg1", .port = 5432, .username = "postgres", .password = "p1", .database = "app",
               .alias = "main"});
  // Matches the first add by host, port and user. The password is replaced, the empty database
  // clears "app", and the new alias is ignored because the entry already has one.
  add(*store, {.host = "pg1", .port = 5432, .username = "postgres", .password = "p2", .alias = "other"});
  // An empty user differs from "postgres", so this makes a second entry, which is written with
  // "username": "".
  add(*store, {.host = "pg1", .port = 5432});

  const std::string expected = R"([
  {
    "id": "20250301140511pg",
    "host": "pg1",
    "port": 5432,
    "username": "",
    "encrypted": true,
    "last_used": "2025-03-01T14:05:11.5+08:00"
  },
  {
    "id": "20250301140509pg",
    "host": "pg1",
    "port": 5432,
    "username": "postgres",
    "password": "<sealed:p2>",
    "encrypted": true,
    "last_used": "2025-03-01T14:05:10.5+08:00",
    "alias": "main"
  }
])";
  EXPECT_EQ(shownWithSecrets(store->file(), std::string(kDefaultHistoryPassphrase)), expected);
  EXPECT_EQ(rewrittenAfterReopen<PGHistoryItem>("pg.json"), expected);
}

TEST_F(DbHistoryTest, MongoLeavesOutAnEmptyUserAndKeepsTheFirstAlias) {
  auto store = open<MongoHistoryItem>("mongo.json");
  add(*store, {.host = "mg", .port = 27017, .password = "m1", .database = "admin", .alias = "local"});
  // Both adds have an empty user and therefore match: password and database are replaced while the
  // alias stays "local".
  add(*store, {.host = "mg", .port = 27017, .password = "m2", .database = "app", .alias = "x"});
  // A named user does not match the entry without one, so a new entry is made at 14:05:11.
  add(*store, {.host = "mg", .port = 27017, .username = "user"});

  const std::string expected = R"([
  {
    "id": "20250301140511mgo",
    "host": "mg",
    "port": 27017,
    "username": "user",
    "encrypted": true,
    "last_used": "2025-03-01T14:05:11.5+08:00"
  },
  {
    "id": "20250301140509mgo",
    "host": "mg",
    "port": 27017,
    "password": "<sealed:m2>",
    "database": "app",
    "encrypted": true,
    "last_used": "2025-03-01T14:05:10.5+08:00",
    "alias": "local"
  }
])";
  EXPECT_EQ(shownWithSecrets(store->file(), std::string(kDefaultHistoryPassphrase)), expected);
  EXPECT_EQ(rewrittenAfterReopen<MongoHistoryItem>("mongo.json"), expected);
}

TEST_F(DbHistoryTest, RedisMatchesTheDatabaseNumberAndReplacesTheAlias) {
  auto store = open<RedisHistoryItem>("redis.json");
  add(*store, {.host = "rd", .port = 6379, .password = "r1", .container = "redis7", .alias = "cache"});
  add(*store, {.host = "rd", .port = 6379, .db = 2, .alias = "queue"});  // another db: new
  // Matches the first add, as both leave db at 0. The new alias wins here, unlike in the other
  // stores, and the empty container clears "redis7".
  add(*store, {.host = "rd", .port = 6379, .password = "r2", .alias = "renamed"});
  add(*store, {.host = "rd", .port = 6379, .db = 2});  // an empty alias clears it

  const std::string expected = R"([
  {
    "id": "20250301140510rds",
    "host": "rd",
    "port": 6379,
    "db": 2,
    "encrypted": true,
    "last_used": "2025-03-01T14:05:12.5+08:00"
  },
  {
    "id": "20250301140509rds",
    "host": "rd",
    "port": 6379,
    "password": "<sealed:r2>",
    "encrypted": true,
    "last_used": "2025-03-01T14:05:11.5+08:00",
    "alias": "renamed"
  }
])";
  EXPECT_EQ(shownWithSecrets(store->file(), std::string(kDefaultHistoryPassphrase)), expected);
  EXPECT_EQ(rewrittenAfterReopen<RedisHistoryItem>("redis.json"), expected);

  // Database 0 is left out of the file and reads back as 0, so it still matches.
  auto again = open<RedisHistoryItem>("redis.json");
  // Stamped 14:05:13.5, later than the 14:05:12.5 of database 2, so the matched entry moves to the
  // front, where index 0 finds it. A failed match would make three entries.
  add(*again, {.host = "rd", .port = 6379, .password = "r3"});
  auto items = again->GetHistory();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "20250301140509rds");
  EXPECT_EQ(items[0].db, 0);
  EXPECT_EQ(items[0].password, "r3");
}

TEST_F(DbHistoryTest, SortsByTheMomentOfLastUseAcrossZonesAndKeepsEachEntrysZone) {
  // 10:00+08:00 is 02:00Z, earlier than 03:00Z; the entry without a time sorts last.
  dir_.write("pg.json", R"([
  {"id": "old", "host": "a", "port": 1, "username": "u", "last_used": "2025-03-01T10:00:00+08:00"},
  {"id": "never", "host": "b", "port": 1, "username": "u"},
  {"id": "newer", "host": "c", "port": 1, "username": "u", "last_used": "2025-03-01T03:00:00.25Z"}
])");
  auto store = open<PGHistoryItem>("pg.json");
  // 02:30Z, which is 10:30+08:00, lies between the two dated entries. Sorting by the text of the
  // times would put this entry first, as "10:30" is greater than "03:00".
  now_ = chr::sys_days{chr::year(2025) / chr::March / 1} + 2h + 30min;
  add(*store, {.host = "d", .port = 1, .username = "u"});

  // Entries that were only loaded keep their own zone and fraction and gain no `encrypted` mark.
  // The missing time is written out as the first moment of year 1.
  EXPECT_EQ(fileText(store->file()), R"([
  {
    "id": "newer",
    "host": "c",
    "port": 1,
    "username": "u",
    "last_used": "2025-03-01T03:00:00.25Z"
  },
  {
    "id": "20250301103000pg",
    "host": "d",
    "port": 1,
    "username": "u",
    "encrypted": true,
    "last_used": "2025-03-01T10:30:00+08:00"
  },
  {
    "id": "old",
    "host": "a",
    "port": 1,
    "username": "u",
    "last_used": "2025-03-01T10:00:00+08:00"
  },
  {
    "id": "never",
    "host": "b",
    "port": 1,
    "username": "u",
    "last_used": "0001-01-01T00:00:00Z"
  }
])");
}

TEST_F(DbHistoryTest, EntriesMadeInOneSecondGetDistinctIdentifiers) {
  auto store = open<MySQLHistoryItem>("mysql.json");
  // Calls AddHistory directly, because add() would move the clock. All the entries fall in the
  // same second, and from the second one on the identifier gets a suffix: -2, then -3.
  for (const char* user : {"a", "b", "c"}) {
    ASSERT_TRUE(store->AddHistory({.host = "h", .port = 3306, .username = user}));
  }
  // An identifier supplied by the caller is used as it stands.
  ASSERT_TRUE(store->AddHistory({.id = "given", .host = "h", .port = 3306, .username = "d"}));
  auto ids = [&] {
    // A multiset keeps duplicates visible, and its sorting makes the check independent of the
    // order in which the store lists entries.
    std::multiset<std::string> out;
    for (const auto& item : store->GetHistory()) out.insert(item.id + "=" + item.username);
    return out;
  };
  EXPECT_EQ(ids(), (std::multiset<std::string>{"20250301140509m=a", "20250301140509m-2=b",
                                               "20250301140509m-3=c", "given=d"}));

  // A delete names one entry, not every entry of that second.
  ASSERT_TRUE(store->DeleteHistory("20250301140509m-2"));
  // "20250301140509m" is a prefix of the deleted identifier and must survive, as must its sibling
  // ending in -3.
  EXPECT_EQ(ids(), (std::multiset<std::string>{"20250301140509m=a", "20250301140509m-3=c", "given=d"}));
}

TEST_F(DbHistoryTest, ConcurrentAdditionsKeepEveryEntryUnderItsOwnIdentifier) {
  auto store = open<RedisHistoryItem>("redis.json");
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  {
    // The enclosing block ends by joining the threads, so the reads below see every add finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // t * 10 + i covers 0 to 79 without repeats, so no add matches an earlier one and each
          // must make its own entry. The clock stands still, which puts all 80 in one second and
          // makes them compete for the suffixes.
          auto r = store->AddHistory({.host = "h", .port = 6379, .password = "pw", .db = t * kEach + i});
          EXPECT_TRUE(r) << r.error().message();
        }
      });
    }
  }
  std::set<std::string> ids;
  for (const auto& item : store->GetHistory()) {
    ids.insert(item.id);
    EXPECT_EQ(item.password, "pw");
  }
  EXPECT_EQ(ids.size(), size_t(kThreads * kEach));
  // A second store reads the file afresh, so this checks what was saved and not only what the
  // first store lists.
  auto again = open<RedisHistoryItem>("redis.json");
  EXPECT_EQ(again->GetHistory().size(), size_t(kThreads * kEach));
}

TEST_F(DbHistoryTest, DeleteRewritesTheFileAlsoWhenNoEntryHasTheIdentifier) {
  auto store = open<PGHistoryItem>("pg.json");
  add(*store, {.host = "h", .port = 5432, .username = "u", .password = "pw"});
  std::string before = fileText(store->file());
  ASSERT_TRUE(store->DeleteHistory("20990101000000pg"));
  // Byte for byte equal, including the sealed password: encrypting it again would use a fresh
  // nonce and change the text.
  EXPECT_EQ(fileText(store->file()), before);
  EXPECT_EQ(store->GetHistory().size(), 1u);

  ASSERT_TRUE(store->DeleteHistory("20250301140509pg"));
  // Deleting the last entry leaves an empty array in the file; the file itself stays.
  EXPECT_EQ(fileText(store->file()), "[]");
  EXPECT_TRUE(store->GetHistory().empty());
}

TEST_F(DbHistoryTest, ListsPasswordsDecryptedAndUnencryptedEntriesAsStored) {
  dir_.write("mongo.json", R"([{"id": "plain", "host": "h", "port": 1, "username": "u", "password": "clear",
                                "last_used": "2025-03-01T10:00:00+08:00"}])");
  auto store = open<MongoHistoryItem>("mongo.json");
  // Without an `encrypted` mark the password is taken as plain text, and listing alone does not
  // add the mark.
  EXPECT_EQ(answered(store->GetHistory()),
            R"([{"id":"plain","host":"h","port":1,"username":"u","password":"clear","last_used":"2025-03-01T10:00:00+08:00"}])");

  // The next connection to it encrypts the password and marks the entry.
  add(*store, {.host = "h", .port = 1, .username = "u", .password = "new"});
  // Has no password but is marked encrypted all the same. Being one second newer, it is listed
  // before the entry "plain".
  add(*store, {.host = "h", .port = 2, .username = "u"});
  EXPECT_EQ(answered(store->GetHistory()),
            R"([{"id":"20250301140510mgo","host":"h","port":2,"username":"u","encrypted":true,"last_used":"2025-03-01T14:05:10.5+08:00"},)"
            R"({"id":"plain","host":"h","port":1,"username":"u","password":"new","encrypted":true,"last_used":"2025-03-01T14:05:09.5+08:00"}])");
  EXPECT_EQ(fileText(store->file()).find("\"new\""), std::string::npos) << fileText(store->file());
}

TEST_F(DbHistoryTest, PasswordThatDoesNotDecryptIsAnsweredEmptyAndLogged) {
  auto store = open<MySQLHistoryItem>("mysql.json", "first");
  add(*store, {.host = "h", .port = 3306, .username = "root", .password = "secret"});
  // The stored ciphertext, kept to show later that it reaches neither the answer nor the log and
  // that it stays in the file.
  std::string sealed = nlohmann::json::parse(fileText(store->file()))[0]["password"].get<std::string>();

  // Changes the passphrase for later calls only; what is already in the file remains sealed under
  // "first".
  store->SetSecretKey("second");
  // Starts after the add, so the captured text comes from the listing.
  test::LogCapture log;
  auto items = store->GetHistory();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].password, "");
  EXPECT_TRUE(items[0].encrypted);
  std::string answer = answered(items);
  EXPECT_EQ(answer.find(sealed), std::string::npos) << answer;
  // Even the key is missing, because an empty password is left out of the answer.
  EXPECT_EQ(answer.find("password"), std::string::npos) << answer;
  std::string text = log.text();
  EXPECT_NE(text.find("[Storage]"), std::string::npos) << text;
  // The log names the entry by its identifier, while the checks below keep the ciphertext and the
  // password out of it.
  EXPECT_NE(text.find("20250301140509m"), std::string::npos) << text;
  EXPECT_EQ(text.find(sealed), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  // The stored text is untouched; a new connection seals under the new passphrase.
  EXPECT_NE(fileText(store->file()).find(sealed), std::string::npos);
  add(*store, {.host = "h", .port = 3306, .username = "root", .password = "fresh"});
  EXPECT_EQ(store->GetHistory()[0].password, "fresh");
}

TEST_F(DbHistoryTest, DefaultPassphraseReadsFilesSealedWithTheBuiltInOne) {
  // Seals with the passphrase spelled out, not through the constant. If the default ever changed,
  // existing files would become unreadable and this test would fail.
  auto sealed = utils::SecureEncrypt("pw", "builtin-store-pass");
  ASSERT_TRUE(sealed);
  dir_.write("redis.json", R"([{"id": "x", "host": "h", "port": 6379, "password": ")" + *sealed +
                               R"(", "encrypted": true, "last_used": "2025-03-01T10:00:00+08:00"}])");
  // Options names only the file, so the store falls back to its default passphrase.
  HistoryStore<RedisHistoryItem> store({.file = dir_.path() / "redis.json"});
  auto items = store.GetHistory();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].password, "pw");
}

TEST_F(DbHistoryTest, LoadingKeepsWhatFitsOfTheFile) {
  struct Case {
    const char* name;
    const char* file;
    const char* listed;
    // Whether a copy named mysql.json.bad is expected. Only text that does not parse calls for
    // one; valid JSON of the wrong shape just loads as an empty list.
    bool keptAsBad = false;
  };
  // A field that does not fit falls back to its zero value while the rest of the entry is kept.
  // The port 18446744073709551615 is out of range, 3306.5 is not whole and February 30 does not
  // exist, so they become 0, 0 and the zero time. A fraction of ten digits is cut to nine.
  const Case cases[] = {
      {"null", "null", "[]"},
      {"object", R"({"id": "x"})", "[]"},
      {"string", R"("text")", "[]"},
      {"not JSON", "[{", "[]", true},
      {"elements that are not objects", R"([1, "x", null, []])", "[]"},
      {"fields of the wrong type",
       R"([{"id": "a", "host": "h", "port": "3306", "username": 7, "encrypted": "yes", "last_used": "yesterday"},
           {"id": "b", "host": "h2", "port": 3306.5, "username": "u", "database": null},
           {"id": "c", "host": "h3", "port": 18446744073709551615, "last_used": "2025-02-30T00:00:00Z"}])",
       R"([{"id":"a","host":"h","port":0,"username":"","last_used":"0001-01-01T00:00:00Z"},)"
       R"({"id":"b","host":"h2","port":0,"username":"u","last_used":"0001-01-01T00:00:00Z"},)"
       R"({"id":"c","host":"h3","port":0,"username":"","last_used":"0001-01-01T00:00:00Z"}])"},
      {"unknown keys and fractions",
       R"([{"id": "d", "extra": 1, "host": "h", "port": 1, "username": "u", "last_used": "2025-03-01T10:00:00.1234567891+08:00"}])",
       R"([{"id":"d","host":"h","port":1,"username":"u","last_used":"2025-03-01T10:00:00.123456789+08:00"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that a .bad file from one cannot satisfy or fail the
    // check of another.
    test::TempDir dir;
    auto path = dir.write("mysql.json", c.file);
    HistoryStore<MySQLHistoryItem> store({.file = path});
    EXPECT_EQ(answered(store.GetHistory()), c.listed);
    EXPECT_EQ(fs::exists(dir.path() / "mysql.json.bad"), c.keptAsBad);

    // The next change replaces the file with what was kept.
    ASSERT_TRUE(store.DeleteHistory("none"));
    // Compared as parsed values, because the file is indented while `listed` is compact.
    EXPECT_EQ(nlohmann::json::parse(fileText(path), nullptr, false), nlohmann::json::parse(c.listed));
  }
}

TEST_F(DbHistoryTest, NewFilesAreReadableByTheOwnerOnly) {
  auto store = open<PGHistoryItem>("pg.json");
  add(*store, {.host = "h", .port = 5432, .username = "u", .password = "pw"});
  // Equality rejects any extra bit, so group and others get no access to a file that holds sealed
  // passwords.
  EXPECT_EQ(fs::status(store->file()).permissions(), fs::perms(0600));
}

}  // namespace
}  // namespace keldaro::storage
