/*
 * Drives the history routes of four database engines over HTTP, with real stores writing JSON
 * files into a temporary folder. A request goes through the router to a handler bound to its
 * engine's store, and the tests then check the answer, the list route and often the file on disk.
 * One parameterized test covers the shared life of an entry (post, list, merge, delete) for each
 * engine, and separate tests cover refused bodies, unknown ids, failed writes and a changed secret
 * key.
 */
#include "handlers/db_history.h"

#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/router.h"
#include "storage/db_history.h"
#include "storage/stores.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "utils/file_io.h"

namespace keldaro::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The history routes over `stores`, which must outlive the server.
std::function<void(http::Router&)> historyRoutes(storage::Stores& stores) {
  return [&stores](http::Router& r) {
    // Generic in both arguments, so one lambda can bind stores and handlers of differing types.
    // The store is held by reference, so a request changes the same object the fixture owns.
    auto over = [](auto& store, auto handler) {
      return [&store, handler](http::Context& ctx) { handler(ctx, store); };
    };
    r.get("/api/v1/mysql/history", over(stores.mysqlHistory, GetMySQLHistory));
    r.post("/api/v1/mysql/history", over(stores.mysqlHistory, AddMySQLHistory));
    r.handle("DELETE", "/api/v1/mysql/history/:id", {over(stores.mysqlHistory, DeleteMySQLHistory)});
    r.get("/api/v1/pg/history", over(stores.pgHistory, GetPGHistory));
    r.post("/api/v1/pg/history", over(stores.pgHistory, AddPGHistory));
    r.handle("DELETE", "/api/v1/pg/history/:id", {over(stores.pgHistory, DeletePGHistory)});
    r.get("/api/v1/mongo/history", over(stores.mongoHistory, GetMongoHistory));
    r.post("/api/v1/mongo/history", over(stores.mongoHistory, AddMongoHistory));
    r.handle("DELETE", "/api/v1/mongo/history/:id", {over(stores.mongoHistory, DeleteMongoHistory)});
    r.get("/api/v1/redis/history", over(stores.redisHistory, GetRedisHistory));
    r.post("/api/v1/redis/history", over(stores.redisHistory, AddRedisHistory));
    r.handle("DELETE", "/api/v1/redis/history/:id", {over(stores.redisHistory, DeleteRedisHistory)});
  };
}

// A read failure comes back as text instead of stopping the test, so a comparison with the
// expected content fails and prints the reason.
std::string fileText(const fs::path& path) {
  auto text = utils::readWholeFile(path);
  return text ? *text : "unreadable: " + text.error().message();
}

// Every test runs in a fresh folder with fresh stores in "data" there, as a server on its
// default data folder has.
class DbHistoryRoutes : public ::testing::Test {
 protected:

  test::HttpResponse get(const std::string& path) { return test::get(server_.url(path)); }
  test::HttpResponse post(const std::string& path, const std::string& body) {
    return test::fetch({.method = "POST", .url = server_.url(path), .body = body});
  }
  test::HttpResponse del(const std::string& path) {
    return test::fetch({.method = "DELETE", .url = server_.url(path)});
  }
  // The entries the list route answers, in its order and key order.
  ordered_json entries(const std::string& prefix) {
    // Parsing is told not to throw, so a bad body yields a discarded value and a reported failure.
    // The object check comes first because `value()` throws on anything else. Without "data" the
    // result is null, whose size is 0, so a caller expecting one entry stops at its size check.
    auto r = get(prefix + "/history");
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = ordered_json::parse(r.body, nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc.size() == 2 && doc.value("success", false)) << r.body;
    return doc.is_object() && doc.contains("data") ? doc["data"] : ordered_json();
  }

  // Member order matters: the folder must exist before the working directory moves into it, and
  // that must happen before the stores take the relative path "data". The server comes last, so it
  // is destroyed before the stores its routes refer to.
  test::TempDir dir_;
  test::ScopedChdir chdir_{dir_.path()};
  storage::Stores stores_{"data"};
  test::TestServer server_{historyRoutes(stores_)};
};

// One engine's inputs and expected results. `prefix` is the route path without "/history", and
// `file` is the name inside the data folder.
struct EngineCase {
  const char* name;
  const char* prefix;
  const char* file;
  // Matched against the whole id: fourteen digits and then the engine's suffix, as in
  // 20990101000000pg.
  const char* idPattern;
  // Posted first (with keys the routes must not take), then again for the same connection.
  const char* first;
  const char* again;
  // The listed entry without id and last_used, after each post.
  const char* listedFirst;
  // Both listed texts are compared with a compact dump, so they must have no spaces and must keep
  // the key order of the answer.
  const char* listedAgain;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter by engine
// name in its messages.
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

class DbHistoryEngineRoutes : public DbHistoryRoutes, public ::testing::WithParamInterface<EngineCase> {};

// Follows one entry through its whole life. The list must be empty at the start, hold exactly one
// entry after each of the two posts, and be empty again after the delete.
TEST_P(DbHistoryEngineRoutes, PostListsDecryptedAndMergesTheSameConnectionThenDeletes) {
  const EngineCase& c = GetParam();
  const std::string success = R"({"success":true})";
  EXPECT_EQ(get(std::string(c.prefix) + "/history").body, R"({"success":true,"data":[]})");

  auto posted = post(std::string(c.prefix) + "/history", c.first);
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, success);
  auto list = entries(c.prefix);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  std::string id = list[0].value("id", "");
  // The MySQL and PG cases post "forged" as the id, which cannot match the pattern, so a match
  // shows that the posted id was not taken.
  EXPECT_TRUE(std::regex_match(id, std::regex(c.idPattern))) << id;
  // Accepts a date and time with an optional fraction and either Z or a numeric offset. The "x"
  // posted by the MySQL case would fail here.
  EXPECT_TRUE(std::regex_match(list[0].value("last_used", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")))
      << list[0].dump();
  // The id and the time differ from run to run, so they are removed and the rest can be compared
  // as fixed text.
  ordered_json shown = list[0];
  shown.erase("id");
  shown.erase("last_used");
  EXPECT_EQ(shown.dump(), c.listedFirst);
  // The list has just shown the password in the clear, while the file must not contain it.
  std::string stored = fileText(dir_.path() / "data" / c.file);
  EXPECT_EQ(stored.find("first-pw"), std::string::npos) << stored;

  ASSERT_EQ(post(std::string(c.prefix) + "/history", c.again).body, success);
  list = entries(c.prefix);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  // An unchanged id shows that the second post updated the existing entry instead of replacing it
  // with a new one.
  EXPECT_EQ(list[0].value("id", ""), id);
  shown = list[0];
  shown.erase("id");
  shown.erase("last_used");
  EXPECT_EQ(shown.dump(), c.listedAgain);

  auto deleted = del(std::string(c.prefix) + "/history/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, success);
  EXPECT_EQ(get(std::string(c.prefix) + "/history").body, R"({"success":true,"data":[]})");
  // Deleting the last entry leaves the file in place with an empty array.
  EXPECT_EQ(fileText(dir_.path() / "data" / c.file), "[]");
}

// The second post replaces the password and database, and a field it leaves out disappears: PG
// loses its password, MySQL its database and container. The alias differs by engine: MySQL stays
// "prod" although "new" was posted, Mongo does not gain "late", but Redis goes from "cache" to
// "queue". Keys an engine does not take, such as PG's container or Redis's username, never show
// up, and "encrypted" is listed as true even where false was posted or no password is left.
INSTANTIATE_TEST_SUITE_P(
    Engines, DbHistoryEngineRoutes,
    ::testing::Values(
        EngineCase{"MySQL", "/api/v1/mysql", "mysql_history.json", R"(\d{14}m)",
                   R"({"id": "forged", "encrypted": false, "last_used": "x", "host": "db", "port": 3306,
                       "username": "root", "password": "first-pw", "database": "app", "container": "mysql8",
                       "alias": "prod"})",
                   R"({"host": "db", "port": 3306, "username": "root", "password": "second-pw", "alias": "new"})",
                   R"({"host":"db","port":3306,"username":"root","password":"first-pw","database":"app","container":"mysql8","encrypted":true,"alias":"prod"})",
                   R"({"host":"db","port":3306,"username":"root","password":"second-pw","encrypted":true,"alias":"prod"})"},
        EngineCase{"PG", "/api/v1/pg", "pg_history.json", R"(\d{14}pg)",
                   R"({"id": "forged", "host": "db", "port": 5432, "username": "postgres", "password": "first-pw",
                       "database": "app", "container": "ignored", "alias": "main"})",
                   R"({"host": "db", "port": 5432, "username": "postgres", "database": "other"})",
                   R"({"host":"db","port":5432,"username":"postgres","password":"first-pw","database":"app","encrypted":true,"alias":"main"})",
                   R"({"host":"db","port":5432,"username":"postgres","database":"other","encrypted":true,"alias":"main"})"},
        EngineCase{"Mongo", "/api/v1/mongo", "mongo_history.json", R"(\d{14}mgo)",
                   R"({"host": "db", "port": 27017, "password": "first-pw", "database": "admin"})",
                   R"({"host": "db", "port": 27017, "password": "second-pw", "alias": "late"})",
                   R"({"host":"db","port":27017,"password":"first-pw","database":"admin","encrypted":true})",
                   R"({"host":"db","port":27017,"password":"second-pw","encrypted":true})"},
        EngineCase{"Redis", "/api/v1/redis", "redis_history.json", R"(\d{14}rds)",
                   R"({"host": "db", "port": 6379, "password": "first-pw", "db": 3, "container": "redis7",
                       "alias": "cache", "username": "ignored"})",
                   R"({"host": "db", "port": 6379, "db": 3, "alias": "queue"})",
                   R"({"host":"db","port":6379,"password":"first-pw","db":3,"container":"redis7","encrypted":true,"alias":"cache"})",
                   R"({"host":"db","port":6379,"db":3,"encrypted":true,"alias":"queue"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DbHistoryRoutes, BodiesThatDoNotBindAreRefusedWithTheBindersError) {
  struct Case {
    const char* prefix;
    const char* body;
    const char* error;
  };
  // Each row fails for a different reason. 5432.5 is a number but not an integer, so it gets its
  // own message, and the twenty-digit port is too large for a 64-bit integer.
  const Case cases[] = {
      {"/api/v1/mysql", "", "empty request body"},
      {"/api/v1/mysql", "[]", "request body: expected object, got array"},
      {"/api/v1/mysql", R"({"port": "3306"})", R"(field "port": expected number, got string)"},
      {"/api/v1/pg", R"({"port": 5432.5})", R"(field "port": expected integer, got number)"},
      {"/api/v1/mongo", R"({"host": 1})", R"(field "host": expected string, got number)"},
      {"/api/v1/redis", R"({"db": "1"})", R"(field "db": expected number, got string)"},
      {"/api/v1/redis", R"({"port": 99999999999999999999})", R"(field "port": number 99999999999999999999 out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.body);
    auto r = post(std::string(c.prefix) + "/history", c.body);
    EXPECT_EQ(r.status, 400);
    // Building the expected body with the JSON library escapes the quotes inside the message, so
    // field "port" compares correctly.
    EXPECT_EQ(r.body, ordered_json({{"error", c.error}}).dump());
    // A refused body must not leave a partly filled entry behind.
    EXPECT_EQ(get(std::string(c.prefix) + "/history").body, R"({"success":true,"data":[]})");
  }
  // Only part of this message is checked, because the rest depends on where parsing stopped.
  auto r = post("/api/v1/mysql/history", R"({"host": )");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("malformed JSON at offset"), std::string::npos) << r.body;
}

// The id has the right shape for PG but belongs to no entry. The answer is the same as for a real
// delete, and the posted entry must still be there.
TEST_F(DbHistoryRoutes, DeletingAnUnknownIdentifierSucceeds) {
  ASSERT_EQ(post("/api/v1/pg/history", R"({"host": "db", "port": 5432, "username": "u"})").status, 200);
  auto r = del("/api/v1/pg/history/20990101000000pg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true})");
  EXPECT_EQ(entries("/api/v1/pg").size(), 1u);
}

TEST_F(DbHistoryRoutes, UnwritableFileAnswers500AndKeepsTheEntryInMemory) {
  // A folder where the file goes makes the rename onto it fail, whoever runs the test.
  fs::create_directory(dir_.path() / "data" / "mongo_history.json");
  auto r = post("/api/v1/mongo/history", R"({"host": "db", "port": 27017})");
  EXPECT_EQ(r.status, 500);
  auto doc = ordered_json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc.size() == 1 && doc["error"].is_string()) << r.body;
  // The error must name the file that could not be written.
  EXPECT_NE(doc["error"].get<std::string>().find("mongo_history.json"), std::string::npos) << r.body;

  // The post answered 500, yet the entry is listed, and this is the only way to learn its id.
  auto list = entries("/api/v1/mongo");
  ASSERT_EQ(list.size(), 1u);
  std::string id = list[0].value("id", "");
  // A delete has to write the file as well, so it fails on the same obstacle.
  EXPECT_EQ(del("/api/v1/mongo/history/" + id).status, 500);

  // `remove` takes away a folder only when it is empty and throws otherwise. With the path free,
  // the repeated delete can write the file, which then holds an empty array.
  fs::remove(dir_.path() / "data" / "mongo_history.json");
  EXPECT_EQ(del("/api/v1/mongo/history/" + id).status, 200);
  EXPECT_EQ(fileText(dir_.path() / "data" / "mongo_history.json"), "[]");
}

TEST_F(DbHistoryRoutes, PasswordSealedUnderAnotherPassphraseIsListedWithoutAnyPassword) {
  ASSERT_EQ(post("/api/v1/mysql/history", R"({"host": "db", "port": 3306, "username": "root", "password": "hunter2"})").status, 200);
  // The sealed password is read from disk because the list route shows it decrypted.
  auto stored = ordered_json::parse(fileText(dir_.path() / "data" / "mysql_history.json"), nullptr, false);
  ASSERT_TRUE(stored.is_array() && stored.size() == 1) << stored.dump();
  std::string sealed = stored[0].value("password", "");
  // Searching for an empty string succeeds at position 0, so the "not found" checks below would
  // fail for an unrelated reason.
  ASSERT_FALSE(sealed.empty());

  // The key changes on the live store after the entry was sealed, so the next listing meets a
  // password it cannot open.
  stores_.mysqlHistory.SetSecretKey("changed");
  // Capturing starts before the request so that the log line written while listing is caught.
  test::LogCapture log;
  auto r = get("/api/v1/mysql/history");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(sealed), std::string::npos) << r.body;
  // The key itself must be absent, not merely empty, so neither the plain nor the sealed text
  // reaches the client.
  EXPECT_EQ(r.body.find("password"), std::string::npos) << r.body;
  // The log has to identify the entry by id without repeating the sealed text.
  EXPECT_NE(log.text().find(stored[0].value("id", "?")), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(sealed), std::string::npos) << log.text();
}

}  // namespace
}  // namespace keldaro::handlers
