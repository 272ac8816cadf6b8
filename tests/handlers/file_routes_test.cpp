/*
 * Exercises the JSON file routes (list, content, stat, create, rename, copy, delete) through real
 * HTTP requests to a running server that works on a real sshd. Tests that need a session call
 * connect() first, then plant files directly in the account's home folder, act on them through the
 * routes and check both the answer and the disk. Answers are compared parsed where only the values
 * matter, and as raw text where key order or escaping matters. The two tests of refusals at the
 * top never connect, so the session ids they send match nothing.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handlers/file_routes_fixture.h"
#include "handlers/route_refusals.h"
#include "server/server.h"
#include "support/account_files.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/running_api.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "utils/json_text.h"

namespace keldaro::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// No session is open here; ssh_0 is merely a non-empty id. A request that slipped past the
// parameter check would meet the unknown-session error, a 500 with a prefix, so the 400 and the
// bare message show where it stopped. An empty value counts as a missing one (path= and destPath),
// and a value of the wrong type, such as isDir given as the text "yes", spoils the whole body.
TEST_F(FileRoutes, IncompleteRequestsAreRefusedBeforeTheManager) {
  // Adapts call(), which takes strings and a default body, to the three C strings of a table row.
  auto send = [this](const char* method, const char* path, const char* body) { return call(method, path, body); };
  expectRefusals(send, 400, {
      {"GET", "/api/v1/files/list", "", "sessionId required"},
      {"GET", "/api/v1/files/list?path=/tmp", "", "sessionId required"},
      {"GET", "/api/v1/files/content?sessionId=ssh_0", "", "params required"},
      {"GET", "/api/v1/files/content?path=/etc/hostname", "", "params required"},
      {"GET", "/api/v1/files/stat?sessionId=ssh_0&path=", "", "params required"},
      {"POST", "/api/v1/files/content", R"({"sessionId":"ssh_0","content":"x"})", "bad request"},
      {"POST", "/api/v1/files/content", "not json", "bad request"},
      {"POST", "/api/v1/files/delete", R"({"sessionId":"ssh_0"})", "bad request"},
      {"POST", "/api/v1/files/create", R"({"sessionId":"ssh_0","path":"x","isDir":"yes"})", "bad request"},
      {"POST", "/api/v1/files/create", R"({"path":"x"})", "bad request"},
      {"POST", "/api/v1/files/rename", R"({"sessionId":"ssh_0","oldPath":"a"})", "bad request"},
      {"POST", "/api/v1/files/copy", R"({"sessionId":"ssh_0","sourcePath":"a","destPath":""})", "bad request"},
  });
}

TEST_F(FileRoutes, AnUnknownSessionComesBackBehindEachPrefix) {
  auto send = [this](const char* method, const char* path, const char* body) { return call(method, path, body); };
  // These requests are complete, so they get as far as the session lookup and fail there: 500,
  // with the route's own prefix before a shared text. Saving without content and creating without
  // a type also get this far, which makes those fields optional.
  expectRefusals(send, 500, {
      {"GET", "/api/v1/files/list?sessionId=ssh_9", "", "list failed: 会话不存在"},
      {"GET", "/api/v1/files/content?sessionId=ssh_9&path=x", "", "read failed: 会话不存在"},
      {"POST", "/api/v1/files/content", R"({"sessionId":"ssh_9","path":"x"})", "save failed: 会话不存在"},
      {"POST", "/api/v1/files/delete", R"({"sessionId":"ssh_9","path":"x"})", "delete failed: 会话不存在"},
      {"POST", "/api/v1/files/create", R"({"sessionId":"ssh_9","path":"x"})", "create failed: 会话不存在"},
      {"POST", "/api/v1/files/rename", R"({"sessionId":"ssh_9","oldPath":"a","newPath":"b"})", "rename failed: 会话不存在"},
      {"POST", "/api/v1/files/copy", R"({"sessionId":"ssh_9","sourcePath":"a","destPath":"b"})", "copy failed: 会话不存在"},
      {"GET", "/api/v1/files/stat?sessionId=ssh_9&path=x", "", "stat failed: 会话不存在"},
  });
  EXPECT_EQ(call("GET", "/api/v1/files/list?sessionId=ssh_9").headers.get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(FileRoutes, ListReadSaveAndStat) {
  connect();
  plant("notes.txt", "hello");
  makeDir("empty");
  makeDir("box");
  plant("box/a.txt", "a");
  // The link points at a folder, so list and stat can be told apart below: list describes the link
  // itself as well as its target, stat only the target.
  fs::create_symlink(at("box"), at("box-link"));

  auto listed = callJson("GET", "/api/v1/files/list?sessionId=" + session_);  // no path: the login folder
  ASSERT_EQ(listed["success"], true) << listed.dump();
  std::map<std::string, json> byName;
  // Indexed by name because the order of the entries is not part of what this test checks.
  for (const auto& e : listed["data"]) byName[e["name"]] = e;
  ASSERT_TRUE(byName.count("notes.txt"));
  const auto& notes = byName["notes.txt"];
  // nlohmann::json keeps object keys sorted, so this list is alphabetical whatever order the
  // server sent. The exact comparison fails on an extra key as well as on a missing one.
  std::vector<std::string> keys;
  for (const auto& [k, v] : notes.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"isDir", "isSymlink", "modTime", "mode", "name", "size"}));  // no linkTarget
  EXPECT_EQ(notes["size"], 5);
  EXPECT_EQ(notes["mode"], "-rw-r--r--");
  // A link to a folder counts as both link and folder, and its target is given as the fully
  // resolved absolute path, hence fs::canonical on the expected side.
  const auto& link = byName["box-link"];
  EXPECT_EQ(link["isSymlink"], true);
  EXPECT_EQ(link["isDir"], true);
  EXPECT_EQ(link["linkTarget"], fs::canonical(at("box")).string());

  // The server's text, key order included, for an empty folder and for one entry.
  EXPECT_EQ(get("/api/v1/files/list", "empty").body, R"({"success":true,"data":null})");
  // Compared as text because parsing would lose the key order. The comparison stops at the opening
  // quote of modTime, whose value changes from run to run.
  auto one = get("/api/v1/files/list", "~/box").body;
  EXPECT_TRUE(one.starts_with(R"({"success":true,"data":[{"name":"a.txt","size":1,"mode":"-rw-r--r--","modTime":")")) << one;

  EXPECT_EQ(get("/api/v1/files/content", "~/notes.txt").body, R"({"success":true,"data":"hello"})");
  EXPECT_EQ(post("/api/v1/files/content", {{"path", "~/notes.txt"}, {"content", "rewritten\n"}}),
            (json{{"success", true}, {"message", "saved"}}));
  EXPECT_EQ(test::readFile(at("notes.txt")), "rewritten\n");
  // A save without a content field writes an empty file, and a path without "~/" or a leading
  // slash is taken from the login folder.
  EXPECT_EQ(post("/api/v1/files/content", {{"path", "blank.txt"}}), (json{{"success", true}, {"message", "saved"}}));
  EXPECT_EQ(test::readFile(at("blank.txt")), "");

  // stat follows the link: the type and mode are those of the folder "box", isSymlink is false and
  // linkTarget is absent, while the name stays the one asked for.
  auto stat = get("/api/v1/files/stat", "box-link");
  auto statJson = json::parse(stat.body);
  EXPECT_EQ(statJson["data"]["name"], "box-link");
  EXPECT_EQ(statJson["data"]["isDir"], true);
  EXPECT_EQ(statJson["data"]["isSymlink"], false);
  EXPECT_EQ(statJson["data"]["mode"], "drwxr-xr-x");
  EXPECT_FALSE(statJson["data"].contains("linkTarget"));

  // Only the prefixes are compared from here on, since the rest of each message is the detail of
  // the particular failure.
  auto missing = json::parse(get("/api/v1/files/stat", "nope").body);
  EXPECT_TRUE(missing["message"].get<std::string>().starts_with("stat failed: 获取信息失败: ")) << missing.dump();
  auto noDir = json::parse(get("/api/v1/files/list", "nope").body);
  EXPECT_TRUE(noDir["message"].get<std::string>().starts_with("list failed: 读取目录失败: ")) << noDir.dump();
  auto noFile = json::parse(get("/api/v1/files/content", "nope").body);
  EXPECT_TRUE(noFile["message"].get<std::string>().starts_with("read failed: 打开文件失败: ")) << noFile.dump();
  // The parent folder does not exist, and saving does not create it.
  auto badSave = post("/api/v1/files/content", {{"path", "nope/x"}, {"content", "y"}});
  EXPECT_TRUE(badSave["message"].get<std::string>().starts_with("save failed: 创建文件失败: ")) << badSave.dump();
}

TEST_F(FileRoutes, ReadLimitAndBytesThatAreNotUtf8) {
  connect();
  // Here 0xE9 is followed by a space, so it starts no valid UTF-8 sequence; 0xFF and 0xFE can
  // never occur in UTF-8. That makes three bad bytes in all.
  plant("latin1.txt", "caf\xe9 ok \xff\xfe");
  plant(std::string("name-\xff.txt"), "");
  // One byte more than 10 MiB, so the read must be refused; a file of exactly 10 MiB is not tried.
  plant("big.bin", std::string(10 * 1024 * 1024 + 1, 'b'));

  auto read = get("/api/v1/files/content", "latin1.txt");
  EXPECT_EQ(read.status, 200);
  auto body = json::parse(read.body, nullptr, false);  // throws nothing, parses as valid UTF-8 JSON
  ASSERT_FALSE(body.is_discarded()) << read.body;
  // Each bad byte becomes one U+FFFD, which is EF BF BD in UTF-8, so three bad bytes give three
  // replacements and the text around them is kept.
  EXPECT_EQ(body["data"], "caf\xEF\xBF\xBD ok \xEF\xBF\xBD\xEF\xBF\xBD");

  auto listed = call("GET", "/api/v1/files/list?sessionId=" + session_);
  auto list = json::parse(listed.body, nullptr, false);
  ASSERT_FALSE(list.is_discarded()) << listed.body;
  std::set<std::string> names;
  for (const auto& e : list["data"]) names.insert(e["name"]);
  EXPECT_TRUE(names.count("name-\xEF\xBF\xBD.txt"));

  auto big = get("/api/v1/files/content", "big.bin");
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body, R"({"success":false,"message":"read failed: 文件过大，无法在线编辑"})");
}

TEST_F(FileRoutes, ContentAnswerEscapesAwkwardBytesAsEveryAnswerDoes) {
  connect();
  struct Case {
    const char* name;
    std::string content;
    std::string data;  // the answer's "data" as sent
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"quotes and controls", std::string("a\"b\\c\n\r\t\x01\x1f\x7f") + '\0' + "z",
       R"("a\"b\\c\n\r\t\u0001\u001f)" "\x7f" R"(\u0000z")"},
      {"html", "</script><b>&amp;", R"("\u003c/script\u003e\u003cb\u003e\u0026amp;")"},
      {"line separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"valid multibyte", "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 \xc3\xa9",
       "\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 \xc3\xa9\""},
      {"invalid bytes", "\xff" "a\xc0\xaf" "b\xed\xa0\x80" "c\xf4\x90\x80\x80",
       R"("\ufffda\ufffd\ufffdb\ufffd\ufffd\ufffdc\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated at the end", "ok\xe4\xb8", R"("ok\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant("awkward.txt", c.content);
    auto answer = get("/api/v1/files/content", "awkward.txt");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.body, R"({"success":true,"data":)" + c.data + "}");
  }

  // Large enough to arrive in many reads, with sequences cut at every offset of a piece: the same
  // text as the JSON value's encoding, the answer's former form.
  std::string mixed;
  while (mixed.size() < 3 * 1024 * 1024) mixed += "line \"\xe4\xb8\xad\" <\t\xff\xe2\x80\xa8 \xf0\x9f\x98\x80\n";
  // One line of this text is 23 bytes long. As 23 shares no factor with a power of two, successive
  // pieces of such a size end at different places in the line, inside the multibyte sequences too.
  plant("mixed.txt", mixed);
  // ordered_json keeps "success" before "data"; plain json would sort them the other way round.
  auto want = utils::encodeJson(nlohmann::ordered_json{{"success", true}, {"data", mixed}});
  ASSERT_TRUE(want);
  auto answer = get("/api/v1/files/content", "mixed.txt");
  EXPECT_EQ(answer.status, 200);
  // EXPECT_TRUE on the comparison keeps a failure from printing megabytes, which EXPECT_EQ would
  // do.
  EXPECT_TRUE(answer.body == *want) << "answer of " << answer.body.size() << " bytes differs from the encoding of "
                                    << want->size();
}

TEST_F(FileRoutes, CreateChoosesFolderOnlyForTypeDirOrIsDir) {
  connect();
  struct Case {
    const char* path;
    json extra;
    bool dir;
  };
  // A folder needs type to be exactly "dir" or isDir to be true, and either one is enough: type
  // "file" with isDir true still makes a folder, while "Dir" with isDir false makes a file.
  const Case cases[] = {
      {"by-type", {{"type", "dir"}}, true},
      {"by-flag", {{"isDir", true}}, true},
      {"by-both", {{"type", "file"}, {"isDir", true}}, true},
      {"capital", {{"type", "Dir"}, {"isDir", false}}, false},
      {"plain", json::object(), false},
      {"~/home-rule", {{"type", "dir"}}, true},
  };
  for (const auto& c : cases) {
    json body = c.extra;
    body["path"] = c.path;
    EXPECT_EQ(post("/api/v1/files/create", body), (json{{"success", true}, {"message", "created"}})) << c.path;
    // The disk is checked by a path relative to the home folder, so "~/home-rule" is looked up as
    // "home-rule".
    std::string rel = std::string(c.path).starts_with("~/") ? std::string(c.path).substr(2) : c.path;
    EXPECT_EQ(fs::is_directory(at(rel)), c.dir) << c.path;
    // is_directory is also false when nothing was created, so the file rows need this second
    // check.
    EXPECT_TRUE(present(rel)) << c.path;
  }
  auto failed = post("/api/v1/files/create", {{"path", "no/such/folder/f"}});
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with("create failed: 创建文件失败: 命令执行失败: ")) << failed.dump();
}

TEST_F(FileRoutes, AwkwardNamesThroughCreateRenameCopyAndDelete) {
  connect();
  // Names that a shell or a command's option parser would misread if passed unquoted or without an
  // end of options. If "$(touch pwned)" were expanded, a file "pwned" would appear, which is
  // checked after the loop.
  const char* names[] = {"it's", "$USER", "`id`", "a  b", "-rf", "--", "$(touch pwned)"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string n = name;
    EXPECT_EQ(post("/api/v1/files/create", {{"path", n}}), (json{{"success", true}, {"message", "created"}}));
    EXPECT_TRUE(fs::is_regular_file(at(n)));
    EXPECT_EQ(post("/api/v1/files/copy", {{"sourcePath", n}, {"destPath", n + " copy"}}),
              (json{{"success", true}, {"message", "copied"}}));
    EXPECT_TRUE(present(n + " copy"));
    // For "it's" this renames "it's copy" to "it's moved" in the login folder: the new path's "~/"
    // is expanded even though the rest of the name is taken literally.
    EXPECT_EQ(post("/api/v1/files/rename", {{"oldPath", n + " copy"}, {"newPath", "~/" + n + " moved"}}),
              (json{{"success", true}, {"message", "renamed"}}));
    EXPECT_TRUE(present(n + " moved"));
    EXPECT_FALSE(present(n + " copy"));
    for (const auto& victim : {n, n + " moved"}) {
      EXPECT_EQ(post("/api/v1/files/delete", {{"path", victim}}), (json{{"success", true}, {"message", "deleted"}}));
      EXPECT_FALSE(present(victim));
    }
  }
  EXPECT_FALSE(present("pwned"));
  // The login folder holds only what the account came with.
  for (const auto& e : fs::directory_iterator(sshd_->homeDir())) {
    // None of the names above starts with a dot, so a leftover from the loop fails here.
    EXPECT_TRUE(e.path().filename().string().starts_with(".")) << e.path();
  }

  auto copyFailed = post("/api/v1/files/copy", {{"sourcePath", "missing"}, {"destPath", "x"}});
  EXPECT_TRUE(copyFailed["message"].get<std::string>().starts_with("copy failed: 命令执行失败: ")) << copyFailed.dump();
  auto renameFailed = post("/api/v1/files/rename", {{"oldPath", "missing"}, {"newPath", "x"}});
  EXPECT_TRUE(renameFailed["message"].get<std::string>().starts_with("rename failed: 重命名失败: ")) << renameFailed.dump();
}

TEST_F(FileRoutes, APathWithANulByteIsRefusedAndTheFileRoutesGoOn) {
  connect();
  plant("kept.txt", "still here");
  // The length is given because construction from a C string would stop at the NUL: 8 + 1 + 2 = 11
  // bytes. The part before the NUL names a real file, so a path cut there would hit kept.txt.
  const std::string nul("kept.txt\0/x", 11);
  auto body = [&](json fields) {
    fields["sessionId"] = session_;
    return fields.dump();
  };
  const std::string query = "?sessionId=" + session_ + "&path=/a%00b";
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    const char* message;
  };
  // rename and copy appear twice, with the NUL once in each of their two paths, so checking only
  // one of them would not pass.
  const Case cases[] = {
      {"GET", "/api/v1/files/list" + query, "", "list failed: 路径不能包含 NUL 字符"},
      {"GET", "/api/v1/files/content" + query, "", "read failed: 路径不能包含 NUL 字符"},
      {"GET", "/api/v1/files/stat" + query, "", "stat failed: 路径不能包含 NUL 字符"},
      {"POST", "/api/v1/files/content", body({{"path", nul}, {"content", "x"}}), "save failed: 路径不能包含 NUL 字符"},
      {"POST", "/api/v1/files/delete", body({{"path", nul}}), "delete failed: 路径不能包含 NUL 字符"},
      {"POST", "/api/v1/files/create", body({{"path", nul}}), "create failed: 路径不能包含 NUL 字符"},
      {"POST", "/api/v1/files/rename", body({{"oldPath", nul}, {"newPath", "b"}}), "rename failed: 路径不能包含 NUL 字符"},
      {"POST", "/api/v1/files/rename", body({{"oldPath", "kept.txt"}, {"newPath", nul}}), "rename failed: 路径不能包含 NUL 字符"},
      {"POST", "/api/v1/files/copy", body({{"sourcePath", nul}, {"destPath", "b"}}), "copy failed: 路径不能包含 NUL 字符"},
      {"POST", "/api/v1/files/copy", body({{"sourcePath", "kept.txt"}, {"destPath", nul}}), "copy failed: 路径不能包含 NUL 字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (" " + c.target + " " + c.body));
    auto r = call(c.method, c.target, c.body);
    // A bad path is the caller's mistake, so it is 400 even though the message has the prefix that
    // otherwise goes with a 500.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"success", false}, {"message", c.message}}));
  }
  // The session's file routes still work, without a reconnect.
  EXPECT_EQ(get("/api/v1/files/content", "kept.txt").body, R"({"success":true,"data":"still here"})");
  auto listed = callJson("GET", "/api/v1/files/list?sessionId=" + session_);
  ASSERT_EQ(listed["success"], true) << listed.dump();
  std::set<std::string> names;
  for (const auto& e : listed["data"]) names.insert(e["name"]);
  EXPECT_TRUE(names.count("kept.txt"));
  // "b" is the destination in the rows whose source path holds the NUL; it would exist if one of
  // them had been carried out.
  EXPECT_FALSE(names.count("b"));
  EXPECT_EQ(test::readFile(at("kept.txt")), "still here");
}

TEST_F(FileRoutes, DeleteTakesTildeLiterally) {
  connect();
  plant("x", "home");
  // A folder really named "~" gives "~/x" two possible meanings. Delete must remove the file
  // inside that folder and leave the home folder's own x, although reading, saving, creating and
  // the new path of a rename expand "~/".
  makeDir("~");
  plant("~/x", "tilde");
  EXPECT_EQ(post("/api/v1/files/delete", {{"path", "~/x"}}), (json{{"success", true}, {"message", "deleted"}}));
  EXPECT_TRUE(present("x"));
  EXPECT_FALSE(present("~/x"));
}

}  // namespace
}  // namespace keldaro::server
