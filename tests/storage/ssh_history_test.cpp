/*
 * Drives a Storage over a JSON file in a temporary folder and checks each change from both sides:
 * the list GetHistory answers and the text left on disk. Secrets are compared by opening the
 * sealed values from the file, so the tests see that the file and the answered list agree. Several
 * tests write a file first and then build the store, because the store starts from what it finds
 * there. Others remove the file between table cases so that no entry carries over. The expected
 * list order is newest connection first.
 */
#include "storage/ssh_history.h"

#include "storage/db_history.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/scoped_env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/file_io.h"
#include "utils/secure.h"
#include "utils/time_text.h"

namespace keldaro::storage {
namespace {

using test::ScopedTimeZone;

namespace fs = std::filesystem;
namespace chr = std::chrono;

constexpr char kPass[] = "pass-1";

// An unreadable file yields a marker instead of an exception, so a failed comparison shows what
// happened. The marker is not JSON, so fileDoc answers a discarded value for it.
std::string fileText(const fs::path& p) { return utils::readWholeFile(p).value_or("<unreadable>"); }

// The false argument turns parse exceptions off: bad text gives a discarded value, for which
// is_array() is false. The ordered type keeps the keys as the file has them, where plain
// nlohmann::json would sort them and hide a wrong order.
nlohmann::ordered_json fileDoc(const fs::path& p) {
  return nlohmann::ordered_json::parse(fileText(p), nullptr, false);
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// A failed decryption comes back as its message in angle brackets, so it shows up in the EXPECT_EQ
// output rather than ending the test.
std::string opened(const nlohmann::ordered_json& sealed, const std::string& pass) {
  auto r = utils::SecureDecrypt(sealed.get<std::string>(), pass);
  return r ? *r : "<" + r.error().message() + ">";
}

// The id an entry made at `t` starts with.
std::string secondOf(chr::system_clock::time_point t) {
  // Floored first because to_time_t may round or truncate: 14:05:09.9 must give 09, not 10. The
  // parts are local time, so the result depends on the zone in force.
  time_t secs = chr::system_clock::to_time_t(chr::floor<chr::seconds>(t));
  struct tm parts {};
  localtime_r(&secs, &parts);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y%m%d%H%M%S", &parts);
  return buf.data();
}

// The pointer refers into `list`, so it dies when the list is assigned again; null means no entry
// has that host.
const SSHHistoryItem* findHost(const std::vector<SSHHistoryItem>& list, const std::string& host) {
  auto it = std::find_if(list.begin(), list.end(), [&](const SSHHistoryItem& e) { return e.host == host; });
  return it == list.end() ? nullptr : &*it;
}

// GoogleTest builds a new fixture object for each test, so tests do not share a history file.
// Cases looped over inside one test do share it and have to clear it themselves.
class SSHHistoryTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "ssh_history.json"; }
  // Call it before building the Storage that should start from this content.
  fs::path writeFile(const std::string& content) const { return dir_.write("ssh_history.json", content); }

  test::TempDir dir_;
};

// An empty string field gets no key at all: the password-only case lacks key_path, key_content,
// passphrase and alias. The flags and last_used are written in every case here.
TEST_F(SSHHistoryTest, FileKeysFollowTheRecordOrderAndLeaveOutEmptyOnes) {
  struct Case {
    const char* name;
    SSHHistoryItem item;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"password only",
       {.host = "10.0.0.5", .port = 22, .username = "root", .authType = "password", .password = "s3cret"},
       {"id", "host", "port", "username", "auth_type", "password", "encrypted", "last_used", "auto_connect"}},
      {"key file, no secrets: still marked encrypted",
       {.host = "10.0.0.6", .port = 22, .username = "root", .authType = "key", .keyPath = "/home/u/.ssh/id"},
       {"id", "host", "port", "username", "auth_type", "key_path", "encrypted", "last_used", "auto_connect"}},
      {"everything",
       {.host = "10.0.0.7",
        .port = 2222,
        .username = "deploy",
        .authType = "key_password",
        .password = "s3cret",
        .keyPath = "/k",
        .keyContent = "KEY TEXT",
        .passphrase = "key pass",
        .alias = "web",
        .autoConnect = false},
       {"id", "host", "port", "username", "auth_type", "password", "key_path", "key_content", "passphrase",
        "encrypted", "last_used", "alias", "auto_connect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the new store would load the previous case's entry, and the check for exactly
    // one element would fail.
    fs::remove(file());
    Storage store(file(), kPass);
    // The store takes its own time inside AddHistory, so the test can only bracket it. The second
    // may roll over between the two readings, which is why the id is checked as a range.
    auto before = chr::system_clock::now();
    ASSERT_TRUE(store.AddHistory(c.item));
    auto after = chr::system_clock::now();

    auto doc = fileDoc(file());
    ASSERT_TRUE(doc.is_array() && doc.size() == 1) << fileText(file());
    auto e = doc[0];
    EXPECT_EQ(keysOf(e), c.keys);
    EXPECT_EQ(e["host"], c.item.host);
    EXPECT_EQ(e["port"], c.item.port);
    EXPECT_EQ(e["username"], c.item.username);
    EXPECT_EQ(e["auth_type"], c.item.authType);
    EXPECT_EQ(e["encrypted"], true);
    EXPECT_EQ(e["auto_connect"], true);  // a new entry, whatever the caller said
    std::string id = e["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{14}"))) << id;
    // Both sides are 14 digits from year down to second, so comparing them as strings orders them
    // by time.
    EXPECT_TRUE(secondOf(before) <= id && id <= secondOf(after)) << id;
    for (auto [key, plain] : {std::pair{"password", c.item.password}, std::pair{"key_content", c.item.keyContent},
                              std::pair{"passphrase", c.item.passphrase}}) {
      // An empty secret has no key in the file; e[key] would then insert a null, and reading that
      // as a string would throw.
      if (plain.empty()) continue;
      EXPECT_EQ(opened(e[key], kPass), plain) << key;
      EXPECT_EQ(fileText(file()).find(plain), std::string::npos) << key << " in the clear";
    }

    auto list = store.GetHistory();
    ASSERT_EQ(list.size(), 1u);
    // Starts from what the caller gave and overrides only the fields the store decides, so the
    // comparison also catches an unexpected change in any other field. lastUsed is copied from the
    // answer because the next check bounds it separately.
    SSHHistoryItem want = c.item;
    want.id = id;
    want.encrypted = true;
    want.autoConnect = true;
    want.lastUsed = list[0].lastUsed;
    EXPECT_EQ(list[0], want);
    EXPECT_TRUE(before <= list[0].lastUsed && list[0].lastUsed <= after);
    EXPECT_EQ(e["last_used"], utils::rfc3339NanoLocal(list[0].lastUsed));
  }
}

TEST_F(SSHHistoryTest, NewFileIsPrivate) {
  Storage store(file(), kPass);
  ASSERT_TRUE(store.AddHistory({.host = "h", .port = 22, .username = "u", .password = "p"}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A second connection to the same host, port and user reuses the entry. Its id and auto-connect
// choice survive, the credentials are replaced as a set, and the alias changes only when a new one
// is given.
TEST_F(SSHHistoryTest, ReconnectingRefreshesTheEntryInPlace) {
  Storage store(file(), kPass);
  ASSERT_TRUE(store.AddHistory({.host = "a", .port = 22, .username = "root", .authType = "password",
                                .password = "pw", .alias = "web"}));
  ASSERT_TRUE(store.AddHistory({.host = "b", .port = 22, .username = "root", .password = "pw"}));
  auto first = store.GetHistory();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first[0].host, "b");
  // A copy, so the old id and time can still be compared after later calls. It sits at index 1
  // because "b" was added after it.
  const SSHHistoryItem a = first[1];
  // Turns auto-connect off so that the `.autoConnect = true` passed below can be seen to have no
  // effect on an existing entry.
  ASSERT_TRUE(store.UpdateHistoryMeta(a.id, "web", false));

  // Key only this time: the stored password goes; the alias stays as none was given.
  ASSERT_TRUE(store.AddHistory({.id = "ignored",
                                .host = "a",
                                .port = 22,
                                .username = "root",
                                .authType = "key",
                                .keyPath = "/k",
                                .keyContent = "KEY",
                                .autoConnect = true}));
  auto list = store.GetHistory();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].host, "a");  // moved to the top
  EXPECT_EQ(list[0].id, a.id);
  EXPECT_EQ(list[0].authType, "key");
  EXPECT_EQ(list[0].password, "");
  EXPECT_EQ(list[0].keyPath, "/k");
  EXPECT_EQ(list[0].keyContent, "KEY");
  EXPECT_EQ(list[0].alias, "web");
  EXPECT_FALSE(list[0].autoConnect);
  EXPECT_GT(list[0].lastUsed, a.lastUsed);
  auto stored = fileDoc(file())[0];
  EXPECT_FALSE(stored.contains("password")) << stored.dump();
  EXPECT_EQ(opened(stored["key_content"], kPass), "KEY");

  // The reverse switch, back to a password: key text and key path must both go, and this time a
  // given alias replaces "web".
  ASSERT_TRUE(store.AddHistory({.host = "a", .port = 22, .username = "root", .password = "pw2", .alias = "new"}));
  list = store.GetHistory();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].alias, "new");
  EXPECT_EQ(list[0].password, "pw2");
  EXPECT_EQ(list[0].keyContent, "");
  EXPECT_EQ(list[0].keyPath, "");
}

// Each case adds a fixed first entry and then its own item: one entry afterwards means the item
// matched it, two mean it was kept apart. Host and user are compared with case, so
// "server.example" is not "Server.example".
TEST_F(SSHHistoryTest, OnlyTheSameHostPortAndUserMatch) {
  struct Case {
    const char* name;
    SSHHistoryItem item;
    size_t entries;
  };
  const Case cases[] = {
      {"same", {.host = "Server.example", .port = 22, .username = "root"}, 1},
      {"other user", {.host = "Server.example", .port = 22, .username = "admin"}, 2},
      {"host in other case", {.host = "server.example", .port = 22, .username = "root"}, 2},
      {"other port", {.host = "Server.example", .port = 2222, .username = "root"}, 2},
      {"user in other case", {.host = "Server.example", .port = 22, .username = "Root"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    Storage store(file(), kPass);
    ASSERT_TRUE(store.AddHistory({.host = "Server.example", .port = 22, .username = "root"}));
    ASSERT_TRUE(store.AddHistory(c.item));
    EXPECT_EQ(store.GetHistory().size(), c.entries);
    EXPECT_EQ(fileDoc(file()).size(), c.entries);
  }
}

TEST_F(SSHHistoryTest, IdsStayUniqueWithinOneSecond) {
  Storage store(file(), kPass);
  // Seed the ids this second and the next two would get, so the new entry's is taken.
  auto now = chr::system_clock::now();
  std::set<std::string> seeds;
  // Three seconds give slack for a slow run. If the clock reads 14:05:09, the ids ending 09, 10
  // and 11 are taken, and the fresh entry collides even if it is made up to two seconds later.
  for (int s = 0; s < 3; ++s) {
    std::string id = secondOf(now + chr::seconds(s));
    seeds.insert(id);
    ASSERT_TRUE(store.AddHistory({.id = id, .host = "seed" + std::to_string(s), .port = 22, .username = "u"}));
  }
  ASSERT_TRUE(store.AddHistory({.host = "fresh", .port = 22, .username = "u"}));
  // An id given by the caller is kept while it is free; the second "custom" goes to another host,
  // so it is a new entry and must get a suffix.
  ASSERT_TRUE(store.AddHistory({.id = "custom", .host = "c1", .port = 22, .username = "u"}));
  ASSERT_TRUE(store.AddHistory({.id = "custom", .host = "c2", .port = 22, .username = "u"}));

  auto list = store.GetHistory();
  // Three seeds, "fresh", "c1" and "c2".
  ASSERT_EQ(list.size(), 6u);
  std::string fresh = findHost(list, "fresh")->id;
  // Guards the subtraction below: size() is unsigned, so a shorter id would wrap around.
  ASSERT_GT(fresh.size(), 2u);
  // With 20250301140509 taken, the new id is 20250301140509-2; cutting the last two characters
  // must give back one of the seeds.
  EXPECT_TRUE(fresh.ends_with("-2") && seeds.contains(fresh.substr(0, fresh.size() - 2))) << fresh;
  EXPECT_EQ(findHost(list, "c1")->id, "custom");
  EXPECT_EQ(findHost(list, "c2")->id, "custom-2");

  // A delete by id takes the one entry it names.
  ASSERT_TRUE(store.DeleteHistory(fresh.substr(0, fresh.size() - 2)));
  // The suffixed entry must survive the delete of its base id, so ids are matched whole and not by
  // prefix.
  list = store.GetHistory();
  EXPECT_EQ(list.size(), 5u);
  EXPECT_NE(findHost(list, "fresh"), nullptr);
  ASSERT_TRUE(store.DeleteHistory("custom"));
  list = store.GetHistory();
  EXPECT_EQ(list.size(), 4u);
  EXPECT_NE(findHost(list, "c2"), nullptr);
}

TEST_F(SSHHistoryTest, ConcurrentAdditionsAllLandWithDistinctIds) {
  Storage store(file(), kPass);
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  {
    // A jthread joins when destroyed, so the end of this block waits for every addition before the
    // list is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the thread runs; the
      // store is shared on purpose.
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string host = "h" + std::to_string(t) + "-" + std::to_string(i);
          // Using the host as the password lets the check below notice a secret that ended up on
          // another thread's entry.
          EXPECT_TRUE(store.AddHistory({.host = host, .port = 22, .username = "u", .password = host}));
          // Mixes reads in with the other threads' writes. The list cannot be empty here, since
          // this thread has just added to it.
          EXPECT_FALSE(store.GetHistory().empty());
        }
      });
    }
  }
  auto list = store.GetHistory();
  ASSERT_EQ(list.size(), size_t(kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& e : list) {
    // Eighty additions share few distinct seconds, so many ids carry a numeric suffix.
    EXPECT_TRUE(std::regex_match(e.id, std::regex("[0-9]{14}(-[0-9]+)?"))) << e.id;
    EXPECT_EQ(e.password, e.host);
    ids.insert(e.id);
  }
  EXPECT_EQ(ids.size(), list.size());
  // Newest first; entries with equal times also pass, since neither is later than the other.
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.lastUsed > b.lastUsed;
  }));
  // A second store reads only the file, so equality shows that the last save held every entry, in
  // the same order.
  Storage reread(file(), kPass);
  EXPECT_EQ(reread.GetHistory(), list);
}

// A compact file, so any rewrite shows as the indented form.
constexpr char kCompactFile[] =
    R"([{"id":"20250301140509","host":"h","port":22,"username":"u","auth_type":"password",)"
    R"("last_used":"2025-03-01T14:05:09+08:00","alias":"old","auto_connect":true}])";

TEST_F(SSHHistoryTest, UpdateHistoryMetaSetsAliasAndAutoConnect) {
  writeFile(kCompactFile);
  Storage store(file(), kPass);

  // An unknown id counts as success but must not cause a save, so the compact text stays byte for
  // byte.
  ASSERT_TRUE(store.UpdateHistoryMeta("no-such-id", "x", false));
  EXPECT_EQ(fileText(file()), kCompactFile);

  ASSERT_TRUE(store.UpdateHistoryMeta("20250301140509", "new name", false));
  auto list = store.GetHistory();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].alias, "new name");
  EXPECT_FALSE(list[0].autoConnect);
  EXPECT_EQ(fileDoc(file())[0]["alias"], "new name");
  EXPECT_EQ(fileDoc(file())[0]["auto_connect"], false);

  // Here an empty alias clears the stored one and its key leaves the file, unlike AddHistory,
  // where an empty alias keeps the old one.
  ASSERT_TRUE(store.UpdateHistoryMeta("20250301140509", "", true));
  EXPECT_EQ(store.GetHistory()[0].alias, "");
  EXPECT_FALSE(fileDoc(file())[0].contains("alias"));
  EXPECT_EQ(fileDoc(file())[0]["auto_connect"], true);
}

TEST_F(SSHHistoryTest, DeleteHistoryRewritesTheFileEvenWhenNothingMatches) {
  writeFile(kCompactFile);
  Storage store(file(), kPass);

  ASSERT_TRUE(store.DeleteHistory("no-such-id"));
  EXPECT_EQ(store.GetHistory().size(), 1u);
  // The list is unchanged, so only the switch from compact to indented text shows that the file
  // was written, in contrast to an update with an unknown id.
  EXPECT_NE(fileText(file()), kCompactFile);
  EXPECT_EQ(fileDoc(file()).size(), 1u);

  ASSERT_TRUE(store.DeleteHistory("20250301140509"));
  EXPECT_TRUE(store.GetHistory().empty());
  EXPECT_EQ(fileText(file()), "[]");
}

TEST_F(SSHHistoryTest, ChangedPassphraseAnswersOldSecretsEmptyAndLogsTheEntry) {
  Storage store(file(), kPass);
  ASSERT_TRUE(store.AddHistory({.host = "a", .port = 22, .username = "u", .password = "old-secret",
                                .keyPath = "/k", .keyContent = "OLD KEY"}));
  std::string id = store.GetHistory()[0].id;
  // Taken before the passphrase changes, so the log can be searched for the sealed text as well as
  // the plain one.
  std::string sealed = fileDoc(file())[0]["password"];

  store.SetSecretKey("pass-2");
  test::LogCapture log;
  auto list = store.GetHistory();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].password, "");
  EXPECT_EQ(list[0].keyContent, "");
  EXPECT_EQ(list[0].keyPath, "/k");  // not a secret
  // The flag tells how the secret is stored, not whether it could be opened.
  EXPECT_TRUE(list[0].encrypted);
  std::string logged = log.text();
  // The log must name the entry by id but contain neither the plain secret nor its sealed form.
  EXPECT_NE(logged.find(id), std::string::npos) << logged;
  EXPECT_EQ(logged.find("old-secret"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(sealed), std::string::npos) << logged;

  // The next connection stores its secrets under the new passphrase.
  ASSERT_TRUE(store.AddHistory({.host = "a", .port = 22, .username = "u", .password = "new-secret"}));
  EXPECT_EQ(store.GetHistory()[0].password, "new-secret");
  EXPECT_EQ(opened(fileDoc(file())[0]["password"], "pass-2"), "new-secret");
}

// The entry has no "encrypted" key, which reads as false, so its secrets are answered without
// decryption. Connecting again seals the new password and drops the old passphrase, as none was
// given.
TEST_F(SSHHistoryTest, UnencryptedEntryIsAnsweredAsStoredUntilTheNextConnection) {
  writeFile(R"([{"id":"1","host":"h","port":22,"username":"u","auth_type":"password","password":"plain",)"
            R"("passphrase":"pp","last_used":"2025-03-01T14:05:09Z","auto_connect":false}])");
  Storage store(file(), kPass);
  auto list = store.GetHistory();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].password, "plain");
  EXPECT_EQ(list[0].passphrase, "pp");
  EXPECT_FALSE(list[0].encrypted);

  ASSERT_TRUE(store.AddHistory({.host = "h", .port = 22, .username = "u", .password = "plain2"}));
  auto stored = fileDoc(file())[0];
  EXPECT_EQ(stored["encrypted"], true);
  EXPECT_EQ(opened(stored["password"], kPass), "plain2");
  EXPECT_FALSE(stored.contains("passphrase"));
  EXPECT_EQ(store.GetHistory()[0].password, "plain2");
}

TEST_F(SSHHistoryTest, FileRoundTripsInTheLocalZone) {
  // POSIX zone strings count hours west of UTC, so the minus sign means east.
  ScopedTimeZone tz("CST-8");  // UTC+8, no tzdata needed
  writeFile(R"([
  {"id": "20250301140509", "host": "h1", "port": 22, "username": "u", "auth_type": "key",
   "key_path": "/k", "encrypted": true, "last_used": "2025-03-01T14:05:09.5123+08:00",
   "alias": "a<b>", "auto_connect": true},
  {"id": "20250301060000", "host": "h2", "port": 2222, "username": "v", "auth_type": "password",
   "password": "kept as stored", "last_used": "2025-03-01T06:00:00.000000001Z", "auto_connect": false}
])");
  Storage store(file(), kPass);
  ASSERT_TRUE(store.UpdateHistoryMeta("20250301060000", "", false));  // changes nothing but forces a write
  EXPECT_EQ(fileText(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"20250301140509\",\n"
            "    \"host\": \"h1\",\n"
            "    \"port\": 22,\n"
            "    \"username\": \"u\",\n"
            "    \"auth_type\": \"key\",\n"
            "    \"key_path\": \"/k\",\n"
            "    \"encrypted\": true,\n"
            "    \"last_used\": \"2025-03-01T14:05:09.5123+08:00\",\n"
            "    \"alias\": \"a\\u003cb\\u003e\",\n"
            "    \"auto_connect\": true\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"20250301060000\",\n"
            "    \"host\": \"h2\",\n"
            "    \"port\": 2222,\n"
            "    \"username\": \"v\",\n"
            "    \"auth_type\": \"password\",\n"
            "    \"password\": \"kept as stored\",\n"
            "    \"last_used\": \"2025-03-01T14:00:00.000000001+08:00\",\n"
            "    \"auto_connect\": false\n"
            "  }\n"
            "]");
}

TEST_F(SSHHistoryTest, DamagedFilesStartTolerantly) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> hosts;
    // Whether a .bad file is expected beside the history. Only text that does not parse leaves
    // one; valid JSON of the wrong shape is just read as an empty list.
    bool keptAsBad;
  };
  const Case cases[] = {
      {"null", "null", {}, false},
      {"object, not an array", R"({"id": "1", "host": "h"})", {}, false},
      {"not json", "[{", {}, true},
      {"fields of the wrong type and stray elements",
       R"([{"id":"1","host":"h1","port":"22","username":"u","auto_connect":"yes","last_used":"yesterday"},)"
       R"( 7, "x", null, [],)"
       R"( {"id":"2","host":"h2","port":22.5,"username":7,"encrypted":1},)"
       R"( {"id":"3","host":"h3","port":99999999999999999999,"encrypted":true,"password":"not base64!"}])",
       {"h1", "h2", "h3"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A .bad file from an earlier case would otherwise satisfy or break the check for this one.
    fs::remove(dir_.path() / "ssh_history.json.bad");
    writeFile(c.content);
    Storage store(file(), kPass);
    auto list = store.GetHistory();
    std::vector<std::string> hosts;
    for (const auto& e : list) hosts.push_back(e.host);
    // Elements that are not objects (7, "x", null, []) are skipped, while objects with bad fields
    // stay, in file order.
    EXPECT_EQ(hosts, c.hosts);
    EXPECT_EQ(fs::exists(dir_.path() / "ssh_history.json.bad"), c.keptAsBad);
    for (const auto& e : list) {
      SCOPED_TRACE(e.host);
      // The three ports fail in different ways: "22" is text, 22.5 has a fraction, and
      // 99999999999999999999 exceeds 64 bits. Each reads as 0 without costing the entry its other
      // fields.
      EXPECT_EQ(e.port, 0);
      EXPECT_FALSE(e.autoConnect);
      // Both an unreadable time ("yesterday") and a missing one give the default time point.
      EXPECT_EQ(e.lastUsed, chr::system_clock::time_point{});
      EXPECT_EQ(e.password, "");  // "not base64!" is marked encrypted but does not open
    }
    if (!list.empty()) {
      EXPECT_EQ(list[0].username, "u");
      // "encrypted":1 is a number, not a boolean, so it reads as false.
      EXPECT_FALSE(list[1].encrypted);
      EXPECT_TRUE(list[2].encrypted);
    }

    // The next change writes the store's list over whatever was there.
    ASSERT_TRUE(store.AddHistory({.host = "new", .port = 22, .username = "u"}));
    auto doc = fileDoc(file());
    ASSERT_TRUE(doc.is_array());
    // The entries that were read plus the new one: 3 + 1 for the mixed case, 0 + 1 for the others.
    EXPECT_EQ(doc.size(), c.hosts.size() + 1);
    EXPECT_EQ(doc[0]["host"], "new");
  }
}

TEST_F(SSHHistoryTest, FailedWriteIsReportedAndTheChangeKept) {
  Storage store(file(), kPass);
  // Made after the store is built, so loading is unaffected and only the saves fail.
  fs::create_directory(file());  // the save's rename cannot replace a directory

  auto added = store.AddHistory({.host = "h", .port = 22, .username = "u", .password = "pw"});
  // The error concerns the file alone: the entry is already in the store's list, with its
  // password, as the next lines check.
  ASSERT_FALSE(added);
  auto list = store.GetHistory();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].password, "pw");
  EXPECT_FALSE(store.UpdateHistoryMeta(list[0].id, "alias", false));
  // Even an id that matches nothing leads to a save, so this fails too.
  EXPECT_FALSE(store.DeleteHistory("other"));

  // Removes the directory, which is empty, and so frees the path for the next save.
  fs::remove(file());
  ASSERT_TRUE(store.AddHistory({.host = "h2", .port = 22, .username = "u"}));
  auto doc = fileDoc(file());
  // A save writes the full list, so this one also brings the earlier entry to disk with the alias
  // whose own save failed. "h2" is newer and comes first, which leaves "h" at index 1.
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[1]["alias"], "alias");
}

}  // namespace
}  // namespace keldaro::storage
