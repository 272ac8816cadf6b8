// The file manager's tool routes through the whole API against a real sshd: what each answers,
// and that the remote work it names really happened.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handlers/file_routes_fixture.h"

namespace keldaro::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test here starts with a connected session. Requests that need session_ go through postRaw;
// those that need a wrong or absent session id build their own body or query with call or
// callJson.
class FileToolRoutes : public FileRoutes {
 protected:
  void SetUp() override {
    FileRoutes::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so without this check
    // connect() would run on a half-prepared fixture.
    if (HasFatalFailure()) return;
    connect();
  }
  // Takes the body by value because it writes sessionId into it, replacing one the caller may have
  // set. The caller gets the raw response, so both the status and the exact text can be compared.
  test::HttpResponse postRaw(const std::string& route, json body) {
    body["sessionId"] = session_;
    return call("POST", route, body.dump());
  }
  // The mask drops the file type but keeps setuid, setgid and sticky beside the nine permission
  // bits, so a stray 01000 would show up as 01755 instead of 0755. If stat fails the test is
  // marked failed and the result is 0, since st starts zeroed.
  unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(FileToolRoutes, ChmodTakesOctalTextAndRefusesTheRestBeforeTheHost) {
  fs::path file = plant("tools/chmod.txt", "x", fs::perms(0600));
  struct Case {
    const char* mode;
    long status;
    std::string message;
    unsigned after;
  } cases[] = {
      {"0o644", 200, "权限已修改", 0644},
      {" 755 ", 200, "权限已修改", 0755},
      {"1777", 400, "权限超出范围 (最大 777): \"1777\"", 0755},
      {"rwx", 400, "权限必须为八进制 000-777: \"rwx\"", 0755},
      {"77777", 400, "权限格式错误: \"77777\"", 0755},
  };
  // The rows share one file and depend on their order: 0600 becomes 0644, then 0755, and the three
  // refused modes must leave that 0755 in place. A row moved or added in between changes what the
  // later ones should expect in after.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = postRaw("/api/v1/files/chmod", {{"path", file.string()}, {"mode", c.mode}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body)["message"], c.message);
    EXPECT_EQ(modeOf(file), c.after);
  }
  auto missing = postRaw("/api/v1/files/chmod", {{"path", file.string()}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json::parse(missing.body)["message"], "参数错误: field \"mode\" is required");

  // Recursive: the folder and what is in it.
  auto r = postRaw("/api/v1/files/chmod", {{"path", at("tools").string()}, {"mode", "700"}, {"recursive", true}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The loop left the file at 0755, so finding 0700 on it as well as on the folder shows that the
  // change went down into the folder.
  EXPECT_EQ(modeOf(at("tools")), 0700u);
  EXPECT_EQ(modeOf(file), 0700u);
  // Written out by hand because postRaw would put the live session over ssh_99.
  auto unknown = callJson("POST", "/api/v1/files/chmod", R"({"sessionId":"ssh_99","path":"/tmp","mode":"755"})");
  EXPECT_EQ(unknown["message"], "修改权限失败: 会话不存在");
}

TEST_F(FileToolRoutes, PasteCopiesWithoutOverwritingAndChecksItsInput) {
  plant("paste/a.txt", "alpha");
  makeDir("paste/into");
  auto copied = postRaw("/api/v1/files/paste", {{"sourcePath", at("paste/a.txt").string()},
                                                {"destPath", at("paste/into/a.txt").string()},
                                                {"action", "copy"}});
  EXPECT_EQ(copied.status, 200) << copied.body;
  // Compared as text, since a parsed object loses the order of its keys and would not show that
  // success comes before message.
  EXPECT_EQ(copied.body, R"({"success":true,"message":"粘贴成功"})");
  EXPECT_TRUE(fs::exists(at("paste/into/a.txt")));
  EXPECT_TRUE(fs::exists(at("paste/a.txt")));

  // The destination exists now because of the copy above, which is what brings the 409. The action
  // is cut this time, so that a route which removed the source despite the refusal would be
  // caught.
  auto again = postRaw("/api/v1/files/paste", {{"sourcePath", at("paste/a.txt").string()},
                                               {"destPath", at("paste/into/a.txt").string()},
                                               {"action", "cut"}});
  EXPECT_EQ(again.status, 409);
  json conflict = json::parse(again.body);
  EXPECT_EQ(conflict["skipped"], true);
  EXPECT_EQ(conflict["success"], false);
  EXPECT_TRUE(fs::exists(at("paste/a.txt"))) << "a refused cut moves nothing";

  struct Case {
    const char* name;
    json body;
    long status;
    const char* message;
  } cases[] = {
      {"OtherAction", {{"sessionId", session_}, {"sourcePath", "/a"}, {"destPath", "/b"}, {"action", "move"}}, 400, "粘贴参数错误"},
      {"BlankSource", {{"sessionId", session_}, {"sourcePath", "  "}, {"destPath", "/b"}, {"action", "copy"}}, 400, "粘贴参数错误"},
      {"NoAction", {{"sessionId", session_}, {"sourcePath", "/a"}, {"destPath", "/b"}}, 400, "粘贴参数错误"},
      {"UnknownSession", {{"sessionId", "ssh_99"}, {"sourcePath", "/a"}, {"destPath", "/b"}, {"action", "copy"}}, 404, "源会话不存在"},
  };
  // These bodies carry their own sessionId and go out through call, which leaves ssh_99 as it is.
  // That row has an accepted action and two filled paths, so only the session can be the reason
  // for its 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/v1/files/paste", c.body.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body)["message"], c.message);
  }
}

TEST_F(FileToolRoutes, SearchTakesPatternElseKeywordAndAnOptionLikeRootStaysAFolder) {
  plant("find/report-2024.txt", "");
  plant("find/notes.md", "");
  plant("-delete/keep.txt", "keep");
  // Two views of the same request: searchRaw keeps the text for an exact comparison, search parses
  // it for looking at single fields.
  auto searchRaw = [&](json body) { return postRaw("/api/v1/files/search", std::move(body)).body; };
  auto search = [&](json body) { return json::parse(searchRaw(std::move(body))); };

  json byKeyword = search({{"path", at("find").string()}, {"keyword", "report*"}});
  ASSERT_EQ(byKeyword["success"], true) << byKeyword.dump();
  // Has to stop the test on a mismatch: indexing an empty array through a non-const json adds a
  // null element instead of failing.
  ASSERT_EQ(byKeyword["data"].size(), 1u);
  EXPECT_EQ(byKeyword["data"][0]["path"], at("find/report-2024.txt").string());
  // The keyword alone would find report-2024.txt, so getting notes.md shows that pattern wins when
  // both are sent.
  json patternFirst = search({{"path", at("find").string()}, {"pattern", "*.md"}, {"keyword", "report*"}});
  ASSERT_EQ(patternFirst["data"].size(), 1u);
  EXPECT_EQ(patternFirst["data"][0]["path"], at("find/notes.md").string());
  // Checked on the text because a search without hits must give [] and not null; size() is 0 for
  // both once parsed.
  EXPECT_EQ(searchRaw({{"path", at("find").string()}, {"pattern", "nothing-like-this"}}), R"({"success":true,"data":[]})");
  json neither = search({{"path", at("find").string()}});
  EXPECT_EQ(neither["message"], "缺少搜索条件");
  json noPath = search({{"pattern", "x"}});
  EXPECT_EQ(noPath["message"], "参数错误");

  // Relative to the login folder; find must read it as a folder, never as its -delete action.
  json optionLike = search({{"path", "-delete"}, {"pattern", "*.txt"}});
  ASSERT_EQ(optionLike["success"], true) << optionLike.dump();
  ASSERT_EQ(optionLike["data"].size(), 1u);
  // The leading ./ is what lets find take a name that begins with a dash as a starting folder.
  EXPECT_EQ(optionLike["data"][0]["path"], "./-delete/keep.txt");
  EXPECT_TRUE(fs::exists(at("-delete/keep.txt")));
  // This file does not match *.txt, so it guards against a -delete that runs as an action ahead of
  // the name test and empties the whole tree.
  EXPECT_TRUE(fs::exists(at("find/notes.md")));
}

TEST_F(FileToolRoutes, DependencyCheckAndInstall) {
  auto noSession = callJson("GET", "/api/v1/files/dependencies");
  EXPECT_EQ(noSession["message"], "缺少sessionId");
  // Expects all four tools on the machine that runs the tests; the exact text also fixes the order
  // of the keys.
  EXPECT_EQ(call("GET", "/api/v1/files/dependencies?sessionId=" + session_).body,
            R"({"success":true,"data":{"gzip":true,"tar":true,"unzip":true,"zip":true}})");

  // A body without tools is refused with 400 before any operation starts, unlike the empty list
  // below, which gets as far as the operation and fails with 500.
  auto absent = postRaw("/api/v1/files/dependencies", json::object());
  EXPECT_EQ(absent.status, 400);
  EXPECT_EQ(json::parse(absent.body)["message"], "参数错误");
  // An empty list is taken and handed on; the operation has nothing to install and says so.
  auto empty = postRaw("/api/v1/files/dependencies", {{"tools", json::array()}});
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, R"({"success":false,"message":"安装失败: 未指定需要安装的工具","output":""})");
  // Both tools were reported present above, so there is nothing to install: the answer is a
  // success with an empty log.
  auto there = postRaw("/api/v1/files/dependencies", {{"tools", {"tar", "gzip"}}});
  EXPECT_EQ(there.status, 200);
  EXPECT_EQ(there.body, R"({"success":true,"message":"安装指令已执行","output":""})");
  auto foreign = postRaw("/api/v1/files/dependencies", {{"tools", {"curl"}}});
  EXPECT_EQ(foreign.status, 500);
  EXPECT_EQ(json::parse(foreign.body)["message"], "安装失败: 不支持自动安装的工具: \"curl\"");
}

// The host's PATH holds only stand-ins: a root `id` and an apt-get that "installs" a tool by
// writing a stand-in of it, so the route's log shows a real install run.
class InstallRoutes : public FileToolRoutes {
 protected:
  InstallRoutes() {
    fs::permissions(bin_.path(), fs::perms(0777));  // the account writes what it installs
    stub("id", "echo 0");
    // Loops over its arguments and, on meeting zip, writes an executable script of that name into
    // bin_. chmod is called by its full path because the narrowed PATH has none. For "install -y
    // zip" it creates bin_/zip and prints "ran apt-get install -y zip", the line the test looks
    // for in the log.
    stub("apt-get", "for a; do case \"$a\" in zip) printf '#!/bin/sh\\n' > '" + bin_.path().string() +
                        "/zip'; /bin/chmod 755 '" + bin_.path().string() + "/zip';; esac; done; echo \"ran apt-get $*\"");
    // An empty script is enough for tar to count as present, which keeps it out of the install.
    stub("tar", "");
    fs::create_symlink("/usr/bin/env", bin_.path() / "env");
    sshdOptions_.extraConfig = {"SetEnv PATH=" + bin_.path().string()};
  }
  // The stream is a temporary that closes at the end of its statement, so the script is completely
  // written before it is made executable. Linux refuses to run a file that is still open for
  // writing.
  void stub(const std::string& name, const std::string& body) {
    fs::path p = bin_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms(0755));
  }
  test::TempDir bin_;
};

TEST_F(InstallRoutes, InstallRunsThePackageManagerForWhatIsMissingAndReturnsItsLog) {
  auto installed = postRaw("/api/v1/files/dependencies", {{"tools", {"tar", "zip"}}});
  EXPECT_EQ(installed.status, 200) << installed.body;
  json answer = json::parse(installed.body);
  EXPECT_EQ(answer["message"], "安装指令已执行");
  std::string log = answer["output"];
  EXPECT_TRUE(log.starts_with("已自动补装工具: zip\n")) << log;
  EXPECT_NE(log.find("ran apt-get install -y zip"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(bin_.path() / "zip"));
  // A second check sees the new zip. gzip and unzip stay false since nothing put them into bin_,
  // which also shows that the host's real tools are out of reach.
  EXPECT_EQ(call("GET", "/api/v1/files/dependencies?sessionId=" + session_).body,
            R"({"success":true,"data":{"gzip":false,"tar":true,"unzip":false,"zip":true}})");
}

TEST_F(FileToolRoutes, ArchivePacksAndUnpacksAndNamesWhatIsMissing) {
  plant("pack/one.txt", "1");
  plant("pack/two.txt", "22");
  makeDir("unpacked");
  auto packed = postRaw("/api/v1/files/archive", {{"action", "compress"},
                                                  {"files", {at("pack/one.txt").string(), at("pack/two.txt").string()}},
                                                  {"dest", at("pack/both.tar.gz").string()},
                                                  {"format", "tar.gz"}});
  EXPECT_EQ(packed.status, 200) << packed.body;
  json p = json::parse(packed.body);
  EXPECT_EQ(p["message"], "操作成功");
  EXPECT_TRUE(p.contains("output"));
  auto unpacked = postRaw("/api/v1/files/archive",
                          {{"action", "extract"}, {"source", at("pack/both.tar.gz").string()}, {"dest", at("unpacked").string()}});
  EXPECT_EQ(unpacked.status, 200) << unpacked.body;
  // The file is expected directly under unpacked, so the archive must hold it by its bare name and
  // not by the full path that was sent.
  std::ifstream two(at("unpacked/two.txt"));
  // A file that was not unpacked reads as an empty string and fails here. The two packed files
  // differ in content, so a mix-up would show too.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(two), {}), "22");

  struct Case {
    const char* name;
    json body;
    long status;
    std::string message;
  } cases[] = {
      {"NoFiles", {{"action", "compress"}, {"dest", at("x.zip").string()}, {"format", "zip"}}, 400, "未选择文件"},
      {"UnknownAction", {{"action", "shred"}}, 400, "未知操作"},
      {"NoAction", json::object(), 400, "参数错误"},
      {"MissingArchive", {{"action", "extract"}, {"source", at("none.zip").string()}, {"dest", at("unpacked").string()}}, 500,
       "操作失败: 压缩包不存在或无法访问: " + at("none.zip").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = postRaw("/api/v1/files/archive", c.body);
    EXPECT_EQ(r.status, c.status);
    json answer = json::parse(r.body);
    EXPECT_EQ(answer["message"], c.message);
    // Holds in both directions: a request refused with 400 must carry no output, and the 500 from
    // a failed operation must carry it.
    EXPECT_EQ(answer.contains("output"), c.status == 500) << "the log comes back with an operation's failure";
  }
}

TEST_F(FileToolRoutes, DisksListTheHostsFileSystems) {
  EXPECT_EQ(callJson("GET", "/api/v1/files/disks")["message"], "缺少sessionId");
  json disks = callJson("GET", "/api/v1/files/disks?sessionId=" + session_);
  ASSERT_EQ(disks["success"], true) << disks.dump();
  ASSERT_TRUE(disks["data"].is_array());
  bool root = false;
  // Only the root mount is looked for, as the other file systems differ from machine to machine.
  for (const auto& d : disks["data"]) root = root || d["mountedOn"] == "/";
  EXPECT_TRUE(root) << disks.dump();
  // An id that is sent but unknown gets a different message from one that is left out.
  EXPECT_EQ(callJson("GET", "/api/v1/files/disks?sessionId=ssh_99")["message"], "获取磁盘信息失败: 会话不存在");
}

}  // namespace
}  // namespace keldaro::server
