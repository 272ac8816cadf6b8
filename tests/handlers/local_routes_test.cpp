/*
 * Runs the whole server inside the test process and asks it over HTTP about the machine it runs
 * on: its disks, its folders and the user's home. Each test first prepares files or environment,
 * then calls startServer, and only then get, which sends the token the server was configured with.
 * Answers are held against what statvfs, the file system and HOME say directly. Being refused a
 * folder cannot be seen as root, so the last test starts its own binary again as another user and
 * judges it by exit status and output.
 */
#include "handlers/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/server.h"
#include "support/http_client.h"
#include "support/running_api.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "utils/time_text.h"

namespace keldaro::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shared by startServer, which puts it into the configuration, and get, which sends it as the
// bearer token; the two must agree.
constexpr char kToken[] = "local-test-token";
// Set in the copy of this test binary that runs as another user (see UnreadableFolderIs403).
constexpr char kLockedFolderEnv[] = "KELDARO_TEST_LOCKED_FOLDER";

// The whole server on a free port, started by each test once its environment is in place.
class LocalRoutes : public ::testing::Test {
 protected:
  // Assigning over a running api_ would build the new server before the old one is destroyed, so a
  // test that starts more than one has to reset api_ in between.
  void startServer() {
    auto cfg = std::make_shared<config::Config>(config::defaultConfig());
    cfg->auth.apiToken = kToken;
    api_ = std::make_unique<test::RunningApi>(cfg);
  }
  test::HttpResponse get(const std::string& path) {
    return test::fetch({.url = api_->url(path),
                        .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
  }
  // Percent-encodes the folder byte by byte for the query, leaving letters, digits and / - _ . as
  // they are: "/a b" becomes "/a%20b".
  static std::string filesPath(const fs::path& folder) {
    std::string escaped;
    // The bytes must be unsigned: isalnum is undefined for negative values, and a UTF-8 é has to
    // come out as %C3%A9.
    for (unsigned char c : folder.string()) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
        escaped += static_cast<char>(c);
      } else {
        escaped += fmt::format("%{:02X}", c);
      }
    }
    return "/api/v1/system/local-files?path=" + escaped;
  }

  test::TempDir dir_;
  // The order of these members matters. dir_ must exist before its path is used here, and api_,
  // declared last, is destroyed first, so the server is gone before its working folder.
  test::ScopedChdir chdir_{dir_.path()};  // the server keeps its files in the working folder
  std::unique_ptr<test::RunningApi> api_;
};

TEST_F(LocalRoutes, DisksListTheRootFileSystemWithItsSizes) {
  startServer();
  auto r = get("/api/v1/system/local-disks");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = json::parse(r.body);
  EXPECT_EQ(answer["success"], true);
  ASSERT_TRUE(answer["data"].is_array()) << r.body;
  struct statvfs root {};
  ASSERT_EQ(::statvfs("/", &root), 0);
  bool sawRoot = false;
  for (const auto& disk : answer["data"]) {
    SCOPED_TRACE(disk.dump());
    uint64_t size = disk["size"], free = disk["free"], used = disk["used"];
    EXPECT_GT(size, 0u);
    // Since free is what ordinary users may still take, blocks reserved for root count as used.
    // With a size of 100, 30 available and 5 reserved, used is 70 and not 65.
    EXPECT_EQ(used + free, size);
    EXPECT_NEAR(disk["usage"].get<double>(), static_cast<double>(used) / static_cast<double>(size) * 100, 1e-9);
    std::string mountPoint = disk["mountPoint"];
    EXPECT_TRUE(fs::is_directory(mountPoint));
    EXPECT_TRUE(disk["name"].get<std::string>().starts_with(mountPoint));
    // Other mounts are only checked against their own figures; the comparison with statvfs is made
    // for the root.
    if (mountPoint != "/") continue;
    sawRoot = true;
    // f_blocks is counted in units of f_frsize, not f_bsize, and the two can differ.
    EXPECT_EQ(size, static_cast<uint64_t>(root.f_blocks) * root.f_frsize);
    // Others write to the disk meanwhile: the free figure only needs to be close.
    double rootFree = static_cast<double>(root.f_bavail) * root.f_frsize;
    EXPECT_NEAR(static_cast<double>(free), rootFree, static_cast<double>(size) / 100);
  }
  EXPECT_TRUE(sawRoot) << r.body;
  // Every drive's keys in their own order.
  std::regex record(R"re(\{"name":"[^"]*","size":\d+,"free":\d+,"used":\d+,"usage":[-0-9.e+]+,"mountPoint":"[^"]*"\})re");
  // Parsing would hide the order of the keys, so the records are counted in the raw text. As many
  // matches as drives means that each one has the expected layout.
  auto records = std::distance(std::sregex_iterator(r.body.begin(), r.body.end(), record), std::sregex_iterator());
  EXPECT_EQ(static_cast<std::size_t>(records), answer["data"].size()) << r.body;
}

TEST_F(LocalRoutes, ListingAFolder) {
  test::TempDir folder;
  folder.write("b.txt", "hello");
  folder.write(".hidden", "");
  folder.write("B", "");
  fs::create_directory(folder.path() / "dir");
  fs::create_directory_symlink("dir", folder.path() / "link");
  ::chmod((folder.path() / "b.txt").c_str(), 0644);
  ::chmod((folder.path() / "dir").c_str(), 0755);
  // 2025-03-01T06:05:09.5Z: the fraction must come through.
  timespec times[2] = {{1740809109, 500000000}, {1740809109, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder.path() / "b.txt").c_str(), times, 0), 0);
  startServer();

  auto r = get(filesPath(folder.path()));
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json::parse(r.body)["data"];
  ASSERT_TRUE(data.is_array()) << r.body;
  std::vector<std::string> names;
  for (const auto& e : data) names.push_back(e["name"]);
  // By byte value "." (0x2E) comes before "B" (0x42) and "B" before "b" (0x62), so hidden files
  // lead and case is not folded.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B", "b.txt", "dir", "link"}));  // byte order

  // An unknown name gives a null value, so the checks on its fields fail as plain mismatches.
  auto at = [&](const std::string& name) {
    for (const auto& e : data) {
      if (e["name"] == name) return e;
    }
    return json();
  };
  auto file = at("b.txt");
  EXPECT_EQ(file["isDir"], false);
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["mode"], "-rw-r--r--");
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1740809109) + std::chrono::milliseconds(500));
  EXPECT_EQ(file["modTime"], utils::rfc3339NanoLocal(mtime));
  // The time is shown in the local zone, so the month is left open: at UTC-7 this instant is still
  // 23:05 on 28 February. The seconds do not move with the zone, which is why the next check can
  // ask for :09.5.
  EXPECT_TRUE(file["modTime"].get<std::string>().starts_with("2025-0")) << file;
  EXPECT_NE(file["modTime"].get<std::string>().find(":09.5"), std::string::npos) << file;
  EXPECT_EQ(at("dir")["isDir"], true);
  EXPECT_EQ(at("dir")["mode"], "drwxr-xr-x");
  // A link is shown as itself, not as the folder it points to.
  EXPECT_EQ(at("link")["isDir"], false);
  // The type letter is a capital L, unlike the small l that ls prints.
  EXPECT_EQ(at("link")["mode"], "Lrwxrwxrwx");
  // Keys in the entry's own order.
  EXPECT_NE(r.body.find(R"({"name":".hidden","isDir":false,"size":0,"modTime":")"), std::string::npos) << r.body;
}

TEST_F(LocalRoutes, FolderAnswers) {
  test::TempDir empty;
  startServer();
  // An empty folder answers with null and not with an empty array.
  EXPECT_EQ(get(filesPath(empty.path())).body, R"({"success":true,"data":null})");

  auto missing = get(filesPath(empty.path() / "nope"));
  EXPECT_EQ(missing.status, 500);
  std::string folder = (empty.path() / "nope").string();
  EXPECT_EQ(json::parse(missing.body), (json{{"success", false},
                                             {"message", "读取本地目录失败: open " + folder + ": No such file or directory"},
                                             {"path", folder}}));

  // No path: the root folder.
  auto root = get("/api/v1/system/local-files");
  ASSERT_EQ(root.status, 200);
  std::vector<std::string> names;
  auto listed = json::parse(root.body);
  for (const auto& e : listed["data"]) names.push_back(e["name"]);
  std::vector<std::string> want;
  for (const auto& e : fs::directory_iterator("/")) want.push_back(e.path().filename().string());
  std::sort(want.begin(), want.end());
  // directory_iterator leaves out "." and "..", and sorting std::string goes by bytes, so want has
  // the order the listing uses.
  EXPECT_EQ(names, want);

  test::TempDir other;
  auto file = other.write("plain", "x");
  auto notFolder = get(filesPath(file));
  EXPECT_EQ(notFolder.status, 500);
  EXPECT_EQ(json::parse(notFolder.body)["message"], "读取本地目录失败: open " + file.string() + ": Not a directory");
}

TEST_F(LocalRoutes, UserHomeIsHome) {
  struct Case {
    const char* home;
    long status;
    const char* body;
  } cases[] = {
      {"/home/someone", 200, R"({"success":true,"data":"/home/someone"})"},
      {"", 500, R"({"success":false,"message":"获取主目录失败: $HOME is not defined"})"},
      {nullptr, 500, R"({"success":false,"message":"获取主目录失败: $HOME is not defined"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "(unset)");
    // The environment changes before the server's threads exist.
    test::ScopedEnv home("HOME", c.home);
    // Started anew for every row, after HOME is set. A null home stands for an unset variable and
    // must be answered just like an empty one.
    startServer();
    auto r = get("/api/v1/system/user-home");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Stops the server while HOME still has the row's value, so that home puts the environment
    // back with no server thread left to read it.
    api_.reset();
  }
}

// Root reads every folder, so the refusal is seen by a copy of this test run as "nobody"; it
// serves and asks in one process, since the server only answers loopback peers of its own user.
TEST_F(LocalRoutes, UnreadableFolderIs403) {
  // The variable decides which half runs: the copy finds it set, makes its requests and returns,
  // and so never starts a further copy.
  if (const char* locked = std::getenv(kLockedFolderEnv)) {
    ASSERT_NE(::geteuid(), 0u) << "the copy must not run as root";
    startServer();
    auto r = get(filesPath(locked));
    EXPECT_EQ(r.status, 403);
    // Parsing without exceptions turns a malformed body into a failed comparison instead of a
    // thrown error.
    EXPECT_EQ(json::parse(r.body, nullptr, false),
              (json{{"success", false}, {"message", "拒绝访问: 没有权限访问此目录"}, {"path", locked}}));
    // Its parent is readable, and lists it.
    auto parent = get(filesPath(fs::path(locked).parent_path()));
    EXPECT_EQ(parent.status, 200);
    EXPECT_NE(parent.body.find(R"("name":"locked")"), std::string::npos) << parent.body;
    return;
  }

  ASSERT_EQ(::geteuid(), 0u) << "needs root to run a copy of itself as nobody";
  test::TempDir dir;
  // The copy has to pass through this folder to reach the two inside it, and it also lists it as
  // the parent of locked.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::create_directory(dir.path() / "locked");
  fs::permissions(dir.path() / "locked", fs::perms(0700));
  fs::create_directory(dir.path() / "work");
  fs::permissions(dir.path() / "work", fs::perms(0777));
  // The link is resolved here because /proc/self/exe, handed on as it is, would mean setpriv by
  // the time it is executed.
  auto self = fs::read_symlink("/proc/self/exe");
  // Clearing the groups matters as much as changing the user, since root's extra groups could
  // otherwise still open doors. The filter limits the copy to this one test.
  test::ChildProcess child({
      .argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", self.string(),
               "--gtest_filter=LocalRoutes.UnreadableFolderIs403"},
      .workDir = dir.path() / "work",
      .extraEnv = {std::string(kLockedFolderEnv) + "=" + (dir.path() / "locked").string()},
  });
  ASSERT_TRUE(child.started());
  auto status = child.wait(std::chrono::seconds(60));
  // An empty status means the minute ran out, which is told apart from a copy that ended with a
  // failure.
  ASSERT_TRUE(status) << "the copy did not finish";
  EXPECT_EQ(*status, 0) << child.out() << child.err();
  // It really ran the case, rather than matching no test.
  EXPECT_NE(child.out().find("[  PASSED  ] 1 test"), std::string::npos) << child.out();
}

}  // namespace
}  // namespace keldaro::handlers
