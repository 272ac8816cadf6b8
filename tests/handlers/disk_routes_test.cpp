/*
 * Runs the whole server against a real sshd and checks the routes for block devices, mounts, fstab
 * entries and symbolic links. Requests carry the token and a session id, and the commands act
 * inside the sshd's private mount namespace, with a small loop device as the thing to mount. Tests
 * then look from outside: files in the home folder and the private /etc can be read directly,
 * while mounts can only be seen by asking the mounts route. Each test gets a fresh sshd, server,
 * session and fstab from the fixture.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "handlers/route_refusals.h"

#include "server/server.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/running_api.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace keldaro::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
constexpr char kToken[] = "disk-route-token";
// Given to mkfs so the file system has a known UUID, and a UUID= line in fstab can be compared as
// a whole.
constexpr char kFsUuid[] = "3f2b8c1e-5d4a-4e6b-9c7d-0a1b2c3d4e5f";
// What the fixture's fstab holds before a test changes it.
constexpr char kFstab[] = "# fixture fstab\n/dev/vda1 / ext4 errors=remount-ro 0 1\ntmpfs /tmp tmpfs defaults 0 0\n";

// status stays -1 when the program could not be started or did not end within 30 seconds, so a
// check against 0 catches those cases too.
struct Ran {
  int status = -1;
  std::string out, err;
};

Ran runHere(std::vector<std::string> argv) {
  test::ChildProcess child({.argv = std::move(argv)});
  Ran r;
  if (!child.started()) return r;
  r.status = child.wait(30s).value_or(-1);
  r.out = child.out();
  r.err = child.err();
  return r;
}

// A file that is missing or cannot be opened reads as an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary | std::ios::trunc) << content; }

// A small ext4 file system on a loop device of this machine, detached when destroyed. The test
// mounts it only inside the sshd's private mount namespace.
class LoopDevice {
 public:
  // A constructor cannot use the ASSERT macros, so a failed step records a failure and returns
  // with device_ still empty. Tests that need the device assert on that before they go on.
  LoopDevice() {
    auto image = dir_.path() / "fs.img";
    { std::ofstream(image, std::ios::binary); }
    fs::resize_file(image, 8 << 20);
    // -F makes mkfs.ext4 accept a target that is not a block device, here a plain file, without
    // asking.
    auto mkfs = runHere({"mkfs.ext4", "-q", "-F", "-U", kFsUuid, image.string()});
    if (mkfs.status != 0) {
      ADD_FAILURE() << "mkfs.ext4 failed: " << mkfs.err;
      return;
    }
    auto attach = runHere({"losetup", "--find", "--show", image.string()});
    if (attach.status != 0) {
      ADD_FAILURE() << "losetup failed (no loop devices here?): " << attach.err;
      return;
    }
    // losetup --show prints the name of the device it chose and a newline, which must not become
    // part of the name.
    device_ = attach.out.substr(0, attach.out.find('\n'));
  }
  // An empty device_ means nothing was attached. The body runs before dir_ is destroyed, so the
  // device is detached while its image file still exists.
  ~LoopDevice() {
    if (!device_.empty() && runHere({"losetup", "-d", device_}).status != 0) ADD_FAILURE() << "losetup -d " << device_;
  }
  // A copy would detach the same device a second time.
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }

 private:
  test::TempDir dir_;
  std::string device_;
};

// The whole server with a real sshd whose account is root inside a mount namespace of its own
// with a private /etc, and one session on it: mounts and fstab edits stay in there.
class DiskRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = test::SshServer::start({.privateMounts = true, .rootAccount = true});
    ASSERT_TRUE(sshd_);
    fstab_ = sshd_->privateEtc() / "fstab";
    // A fixed start content lets tests compare the whole file after an edit. The mode 0640 set
    // next differs from the usual 0644, so a rewrite that loses the mode is noticed.
    writeAll(fstab_, kFstab);
    ::chmod(fstab_.c_str(), 0640);
    auto cfg = std::make_shared<config::Config>(config::defaultConfig());
    cfg->auth.apiToken = kToken;
    cfg->ssh.keepAlive = false;
    api_ = std::make_unique<test::RunningApi>(cfg);
    session_ = connect(*sshd_);
  }
  // Logs in through the server's own manager with the key file. On failure it records the error
  // and returns an empty id, and the test goes on to fail at its requests.
  std::string connect(const test::SshServer& server) {
    auto client = api_->server().sshManager()->Connect(server.host(), server.port(), server.user(), "",
                                                       server.privateKeyPath().string(), "", "", "");
    EXPECT_TRUE(client) << (client ? "" : client.error().message());
    return client ? (*client)->ID : std::string();
  }
  test::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return test::fetch({.method = method,
                        .url = api_->url(path),
                        .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                        .body = body});
  }
  // Status and parsed answer of a POST of `body` (with this fixture's session unless it has one).
  std::pair<long, json> post(const std::string& route, json body) {
    // Takes body by value, so the added id does not reach the caller. A session given by the test
    // wins, which lets one test use a second sshd. An answer that is not JSON comes back as a
    // discarded value, not as an exception.
    if (!body.contains("sessionId")) body["sessionId"] = session_;
    auto r = call("POST", route, body.dump());
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  // query is appended behind the session id, so it has to begin with "&", as in "&path=-delete".
  std::pair<long, json> get(const std::string& route, const std::string& query = "") {
    auto r = call("GET", route + "?sessionId=" + session_ + query);
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  static json done(const std::string& message) { return {{"success", true}, {"message", message}}; }
  // The mount points findmnt lists in the session's namespace, findmnt's escapes kept.
  std::vector<std::string> mountPoints() {
    auto [status, answer] = get("/api/v1/disk/mounts");
    EXPECT_EQ(status, 200) << answer.dump();
    std::vector<std::string> out;
    // Without an array the list stays empty, so a check that something is not mounted relies on
    // the status check above as well.
    if (answer["data"].is_array()) {
      for (const auto& m : answer["data"]) out.push_back(m["mountPoint"]);
    }
    return out;
  }
  // Wants the path as findmnt spells it, with a blank as \x20; a path without special characters
  // can be passed as it is.
  bool mounted(const std::string& findmntPath) {
    auto points = mountPoints();
    return std::ranges::find(points, findmntPath) != points.end();
  }
  // Files in the private /etc that an fstab edit may have left behind.
  std::vector<std::string> fstabLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(sshd_->privateEtc())) {
      auto name = e.path().filename().string();
      // The back-up is meant to stay; another name beginning with "fstab." would be a temporary
      // file that was not cleaned up.
      if (name.starts_with("fstab.") && name != "fstab.keldaro.bak") out.push_back(name);
    }
    return out;
  }
  fs::path home(const std::string& rel) const { return sshd_->homeDir() / rel; }

  test::TempDir dir_;
  test::ScopedChdir chdir_{dir_.path()};
  LoopDevice loop_;  // outlives sshd: its mounts go with the namespace
  std::unique_ptr<test::SshServer> sshd_;
  std::unique_ptr<test::RunningApi> api_;
  std::string session_;
  fs::path fstab_;
};

// An empty session id in a query counts as missing, and "yes" for a boolean is refused, not
// converted. The offset in the JSON error counts from 1: in "not json" the n starts the literal
// null, and the o at byte 2 is where it breaks.
TEST_F(DiskRoutes, IncompleteRequestsAreRefusedBeforeAnythingRuns) {
  auto send = [this](const char* method, const char* path, const char* body) { return call(method, path, body); };
  expectRefusals(send, 400, {
      {"GET", "/api/v1/disk/blockdevices", "", "缺少sessionId"},
      {"GET", "/api/v1/disk/mounts?sessionId=", "", "缺少sessionId"},
      {"GET", "/api/v1/disk/symlinks?path=/tmp", "", "缺少sessionId"},
      {"POST", "/api/v1/disk/mount", R"({"sessionId":"ssh_0","mountPoint":"/mnt/x"})", "参数错误: field \"device\" is required"},
      {"POST", "/api/v1/disk/mount", R"({"sessionId":"ssh_0","device":"/dev/x","mountPoint":"/m","permanent":"yes"})",
       "参数错误: field \"permanent\": expected boolean, got string"},
      {"POST", "/api/v1/disk/unmount", R"({"sessionId":"ssh_0"})", "参数错误: field \"mountPoint\" is required"},
      {"POST", "/api/v1/disk/symlink", R"({"sessionId":"ssh_0","target":"/t"})", "参数错误: field \"linkPath\" is required"},
      {"POST", "/api/v1/disk/symlink/delete", "not json",
       "参数错误: malformed JSON at offset 2: invalid character 'o' in literal null (expecting 'u')"},
      {"POST", "/api/v1/disk/symlink/delete", R"({"linkPath":"/x"})", "参数错误: field \"sessionId\" is required"},
  });
}

// These requests are complete, so the session lookup is what fails. The reason is the same for all
// seven, and the prefix tells which operation it belongs to.
TEST_F(DiskRoutes, AnUnknownSessionComesBackBehindEachPrefix) {
  auto send = [this](const char* method, const char* path, const char* body) { return call(method, path, body); };
  expectRefusals(send, 500, {
      {"GET", "/api/v1/disk/blockdevices?sessionId=ssh_9", "", "获取块设备失败: 会话不存在"},
      {"GET", "/api/v1/disk/mounts?sessionId=ssh_9", "", "获取挂载信息失败: 会话不存在"},
      {"GET", "/api/v1/disk/symlinks?sessionId=ssh_9", "", "列出软链接失败: 会话不存在"},
      {"POST", "/api/v1/disk/mount", R"({"sessionId":"ssh_9","device":"/dev/x","mountPoint":"/m"})", "挂载失败: 会话不存在"},
      {"POST", "/api/v1/disk/unmount", R"({"sessionId":"ssh_9","mountPoint":"/m"})", "卸载失败: 会话不存在"},
      {"POST", "/api/v1/disk/symlink", R"({"sessionId":"ssh_9","target":"/t","linkPath":"/l"})", "创建软链接失败: 会话不存在"},
      {"POST", "/api/v1/disk/symlink/delete", R"({"sessionId":"ssh_9","linkPath":"/l"})", "删除软链接失败: 会话不存在"},
  });
}

TEST_F(DiskRoutes, BlockDevicesListTheLoopDevice) {
  ASSERT_FALSE(loop_.device().empty());
  auto [status, answer] = get("/api/v1/disk/blockdevices");
  ASSERT_EQ(status, 200) << answer.dump();
  bool found = false;
  // The machine may have other disks and loop devices, so the fixture's own is looked up by its
  // path; the size is that of the image, 8 << 20 = 8388608 bytes.
  for (const auto& d : answer["data"]) {
    if (d["path"] == loop_.device()) {
      found = true;
      // No fsType or uuid checked: lsblk reads them from udev, which a container may lack.
      EXPECT_EQ(d["deviceType"], "loop");
      EXPECT_EQ(d["sizeBytes"], 8 << 20);
    }
  }
  EXPECT_TRUE(found) << answer.dump();
}

TEST_F(DiskRoutes, TemporaryMountLeavesFstabAlone) {
  ASSERT_FALSE(loop_.device().empty());
  // The folder does not exist yet, so the route has to create it, and its blank and brackets would
  // break a command line that does not quote them. The blanks around the options must be dropped
  // as well.
  auto point = home("mnt/data (old)").string();
  auto seen = home("mnt/data\\x20(old)").string();  // findmnt's spelling
  EXPECT_EQ(post("/api/v1/disk/mount", {{"device", loop_.device()}, {"mountPoint", point}, {"options", " ro,noatime "}}),
            std::make_pair(200L, done("挂载成功")));
  auto [status, mounts] = get("/api/v1/disk/mounts");
  bool found = false;
  for (const auto& m : mounts["data"]) {
    if (m["mountPoint"] == seen) {
      found = true;
      EXPECT_EQ(m["source"], loop_.device());
      // The mount table lists further options next to the requested ones, so the text is searched
      // for and not compared as a whole.
      EXPECT_NE(m["options"].get<std::string>().find("ro,noatime"), std::string::npos) << m.dump();
    }
  }
  EXPECT_TRUE(found) << mounts.dump();
  // mkfs.ext4 puts a lost+found folder at the top of a new file system. Seeing it from this
  // process would mean that the mount had left the sshd's namespace.
  EXPECT_FALSE(fs::exists(home("mnt/data (old)/lost+found"))) << "the mount reached this machine";

  EXPECT_EQ(post("/api/v1/disk/unmount", {{"mountPoint", point}}), std::make_pair(200L, done("卸载成功")));
  EXPECT_FALSE(mounted(seen));
  EXPECT_EQ(readAll(fstab_), kFstab);
  EXPECT_FALSE(fs::exists(sshd_->privateEtc() / "fstab.keldaro.bak"));
}

TEST_F(DiskRoutes, PermanentMountRecordsReplacesAndRemovesItsEntry) {
  ASSERT_FALSE(loop_.device().empty());
  auto point = home("mnt/data (old)").string();
  auto field = home("mnt/data\\040(old)").string();  // fstab's spelling

  // With a uuid the entry names the file system by UUID= and not by device path; a missing fsType
  // and missing options are written as auto and defaults.
  EXPECT_EQ(post("/api/v1/disk/mount", {{"device", loop_.device()}, {"mountPoint", point}, {"uuid", kFsUuid}, {"permanent", true}}),
            std::make_pair(200L, done("挂载成功")));
  EXPECT_EQ(readAll(fstab_), fmt::format("{}UUID={} {} auto defaults 0 0\n", kFstab, kFsUuid, field));
  EXPECT_EQ(readAll(sshd_->privateEtc() / "fstab.keldaro.bak"), kFstab);

  // Mounted again with other settings: the entry is replaced, the back-up keeps the first state.
  ASSERT_EQ(post("/api/v1/disk/unmount", {{"mountPoint", point}}).first, 200);
  // The first field changes from UUID= to the device path here, so the old line can only be
  // recognised by its mount point. A second line for the same point would fail the comparison
  // below.
  EXPECT_EQ(post("/api/v1/disk/mount", {{"device", loop_.device()}, {"mountPoint", point}, {"fsType", "ext4"},
                                        {"options", "ro,noatime"}, {"permanent", true}}),
            std::make_pair(200L, done("挂载成功")));
  EXPECT_EQ(readAll(fstab_), fmt::format("{}{} {} ext4 ro,noatime 0 0\n", kFstab, loop_.device(), field));
  EXPECT_EQ(readAll(sshd_->privateEtc() / "fstab.keldaro.bak"), kFstab);

  EXPECT_EQ(post("/api/v1/disk/unmount", {{"mountPoint", point}, {"removeFstab", true}}), std::make_pair(200L, done("卸载成功")));
  EXPECT_EQ(readAll(fstab_), kFstab);
  EXPECT_EQ(readAll(sshd_->privateEtc() / "fstab.keldaro.bak"), kFstab);
  struct stat st {};
  ASSERT_EQ(::stat(fstab_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the rewritten file keeps the old mode";
  EXPECT_EQ(fstabLeftovers(), std::vector<std::string>{});
  EXPECT_FALSE(mounted(home("mnt/data\\x20(old)").string()));
}

TEST_F(DiskRoutes, AFstabOfOnlyTheMountPointsLinesBecomesEmpty) {
  ASSERT_FALSE(loop_.device().empty());
  auto point = home("mnt/only").string();
  // Two old lines for the same mount point, one separated by blanks and one by tabs; the new entry
  // has to take the place of both.
  writeAll(fstab_, fmt::format("/dev/old {} ext4 defaults 0 2\n/dev/older\t{}\txfs\tdefaults 0 0\n", point, point));
  EXPECT_EQ(post("/api/v1/disk/mount", {{"device", loop_.device()}, {"mountPoint", point}, {"permanent", true}}),
            std::make_pair(200L, done("挂载成功")));
  EXPECT_EQ(readAll(fstab_), fmt::format("{} {} auto defaults 0 0\n", loop_.device(), point));
  // Removing the last entry leaves no line to keep. That must still count as success and write an
  // empty file, though a filter such as grep reports an exit status of 1 when it selects nothing.
  EXPECT_EQ(post("/api/v1/disk/unmount", {{"mountPoint", point}, {"removeFstab", true}}), std::make_pair(200L, done("卸载成功")));
  EXPECT_EQ(readAll(fstab_), "");
  EXPECT_EQ(fstabLeftovers(), std::vector<std::string>{});
}

TEST_F(DiskRoutes, AFailedFstabEditReportsTheTemporaryMountAndLeavesNoTrace) {
  ASSERT_FALSE(loop_.device().empty());
  auto point = home("mnt/d").string();
  // The back-up exists already and /etc/fstab cannot be read as a file: the filter fails after
  // the temporary file was made.
  writeAll(sshd_->privateEtc() / "fstab.keldaro.bak", "old back-up\n");
  fs::remove(fstab_);
  fs::create_directory(fstab_);
  // The mount comes before the fstab edit and is not undone when the edit fails. The answer is
  // therefore still a success, and the message carries the warning with the command's own error
  // text.
  auto [status, answer] = post("/api/v1/disk/mount", {{"device", loop_.device()}, {"mountPoint", point}, {"permanent", true}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["success"], true);
  auto message = answer["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("已临时挂载，但写入 /etc/fstab 失败: 命令执行失败: ")) << message;
  EXPECT_NE(message.find("Is a directory"), std::string::npos) << message;
  EXPECT_TRUE(mounted(point));
  EXPECT_TRUE(fs::is_directory(fstab_));
  EXPECT_EQ(readAll(sshd_->privateEtc() / "fstab.keldaro.bak"), "old back-up\n");
  EXPECT_EQ(fstabLeftovers(), std::vector<std::string>{});

  // The same holds the other way round: the file system is unmounted although its entry could not
  // be removed.
  auto [ustatus, unmounted] = post("/api/v1/disk/unmount", {{"mountPoint", point}, {"removeFstab", true}});
  EXPECT_EQ(ustatus, 200);
  EXPECT_TRUE(unmounted["message"].get<std::string>().starts_with("已卸载，但移除 /etc/fstab 条目失败: ")) << unmounted.dump();
  EXPECT_FALSE(mounted(point));
  EXPECT_EQ(fstabLeftovers(), std::vector<std::string>{});
}

TEST_F(DiskRoutes, ControlCharactersInFstabFieldsAreRefusedBeforeAnythingRuns) {
  ASSERT_FALSE(loop_.device().empty());
  // Written to fstab as it stands, the newline would end the entry and make the rest a line of its
  // own, mounting /dev/vda2 on /boot. The tab in the options case would split one field into two
  // in the same way.
  auto injected = home("mnt/x").string() + "\n/dev/vda2 /boot ext4 defaults 0 0";
  struct Case {
    const char* route;
    json body;
    std::string message;
  };
  const Case cases[] = {
      {"/api/v1/disk/mount", {{"device", loop_.device()}, {"mountPoint", injected}, {"permanent", true}},
       "参数错误: field \"mountPoint\" holds a control character"},
      {"/api/v1/disk/mount", {{"device", loop_.device()}, {"mountPoint", home("mnt/x")}, {"options", "ro\tx"}, {"permanent", true}},
       "参数错误: field \"options\" holds a control character"},
      {"/api/v1/disk/mount", {{"device", loop_.device()}, {"mountPoint", home("mnt/x")}, {"uuid", "a\nb"}, {"permanent", true}},
       "参数错误: field \"uuid\" holds a control character"},
      {"/api/v1/disk/unmount", {{"mountPoint", injected}, {"removeFstab", true}},
       "参数错误: field \"mountPoint\" holds a control character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post(c.route, c.body), std::make_pair(400L, json{{"success", false}, {"message", c.message}})) << c.body.dump();
  }
  // A mount creates its mount point first, so a missing mnt folder shows that the refusal came
  // before that step.
  EXPECT_FALSE(fs::exists(home("mnt"))) << "mkdir ran";
  EXPECT_EQ(readAll(fstab_), kFstab);
  EXPECT_FALSE(fs::exists(sshd_->privateEtc() / "fstab.keldaro.bak"));
}

TEST_F(DiskRoutes, ValuesBeginningWithADashAreNeverOptions) {
  ASSERT_FALSE(loop_.device().empty());
  auto point = home("mnt/kept").string();
  ASSERT_EQ(post("/api/v1/disk/mount", {{"device", loop_.device()}, {"mountPoint", point}}).first, 200);

  // As an option, -a tells umount to unmount everything it can. Taken as a path it names nothing
  // mounted, so the command fails and the mount made above stays.
  auto [status, answer] = post("/api/v1/disk/unmount", {{"mountPoint", "-a"}});
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with("卸载失败: 命令执行失败: ")) << answer.dump();
  EXPECT_TRUE(mounted(point)) << "umount -a ran";

  // Relative to the login folder: a folder named "-delete" holding one link, beside a file.
  fs::create_directory(home("-delete"));
  fs::create_symlink("../keep.txt", home("-delete/ln"));
  writeAll(home("keep.txt"), "kept");
  auto [lstatus, listed] = get("/api/v1/disk/symlinks", "&path=-delete");
  EXPECT_EQ(lstatus, 200);
  EXPECT_EQ(listed["data"], (json::array({{{"name", "ln"}, {"path", "./-delete/ln"}, {"target", "../keep.txt"}, {"broken", false}}})));
  EXPECT_EQ(readAll(home("keep.txt")), "kept");

  // ln knows -t as the option for a target folder, so both values have to arrive as plain operands
  // for the link to be made.
  EXPECT_EQ(post("/api/v1/disk/symlink", {{"target", "-t"}, {"linkPath", "-l"}}), std::make_pair(200L, done("软链接创建成功")));
  EXPECT_EQ(fs::read_symlink(home("-l")), "-t");
  EXPECT_EQ(post("/api/v1/disk/symlink/delete", {{"linkPath", "-l"}}), std::make_pair(200L, done("软链接已删除")));
  // symlink_status looks at the link itself. A plain exists() would follow it to "-t", which does
  // not exist, and report false even with the link still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home("-l"))));
}

TEST_F(DiskRoutes, SymlinksOfAFolderWithHostileNames) {
  auto folder = home("links");
  fs::create_directories(folder / "sub");
  writeAll(folder / "file.txt", "x");
  fs::create_symlink(folder / "file.txt", folder / "good");
  fs::create_symlink("missing/nowhere", folder / "dangling");
  // The quote, the brackets and the newline test both the quoting of the command and the splitting
  // of its output: split at line ends, "two\nlines" would become two entries.
  fs::create_symlink("file.txt", folder / "it's a (link)");
  fs::create_symlink("file.txt", folder / "two\nlines");
  fs::create_symlink("../file.txt", folder / "sub" / "deeper");  // not directly in the folder

  auto [status, answer] = get("/api/v1/disk/symlinks", "&path=" + test::percentEncoded(folder.string()));
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_TRUE(answer["data"].is_array()) << answer.dump();
  auto items = answer["data"].get<std::vector<json>>();
  // The order of the listing is not part of what is tested, so both sides are put in order of
  // name.
  std::ranges::sort(items, {}, [](const json& j) { return j["name"].get<std::string>(); });
  auto item = [&](const std::string& name, const std::string& target, bool broken) {
    return json{{"name", name}, {"path", (folder / name).string()}, {"target", target}, {"broken", broken}};
  };
  EXPECT_EQ(json(items), json::array({item("dangling", "missing/nowhere", true), item("good", (folder / "file.txt").string(), false),
                                      item("it's a (link)", "file.txt", false), item("two\nlines", "file.txt", false)}));

  fs::create_directory(home("nolinks"));
  auto [nstatus, none] = get("/api/v1/disk/symlinks", "&path=" + test::percentEncoded(home("nolinks").string()));
  EXPECT_EQ(nstatus, 200);
  // A folder without links gives null for data, not an empty array.
  EXPECT_EQ(none, (json{{"success", true}, {"data", nullptr}}));

  // No path: the links directly in "/".
  auto [rstatus, root] = get("/api/v1/disk/symlinks", "&path=%20");
  EXPECT_EQ(rstatus, 200) << root.dump();
  for (const auto& l : root["data"]) EXPECT_EQ(fs::path(l["path"].get<std::string>()).parent_path(), "/") << l.dump();
}

TEST_F(DiskRoutes, CreateSymlinkStoresTheTargetAndReplacesOnlyWithForce) {
  auto link = home("l").string();
  // The target is stored as text: it is neither made absolute nor required to exist, and its blank
  // must survive.
  EXPECT_EQ(post("/api/v1/disk/symlink", {{"target", "../rel target"}, {"linkPath", link}}), std::make_pair(200L, done("软链接创建成功")));
  EXPECT_EQ(fs::read_symlink(link), "../rel target");

  auto [status, answer] = post("/api/v1/disk/symlink", {{"target", "/etc/hosts"}, {"linkPath", link}});
  EXPECT_EQ(status, 500);
  auto message = answer["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("创建软链接失败: 命令执行失败: ")) << message;
  EXPECT_NE(message.find("ln: "), std::string::npos) << message;
  // The failed attempt must leave the old link as it was.
  EXPECT_EQ(fs::read_symlink(link), "../rel target");

  EXPECT_EQ(post("/api/v1/disk/symlink", {{"target", "/etc/hosts"}, {"linkPath", link}, {"force", true}}),
            std::make_pair(200L, done("软链接创建成功")));
  EXPECT_EQ(fs::read_symlink(link), "/etc/hosts");

  // A folder at the link path is refused, with or without force, not entered.
  fs::create_directory(home("dir"));
  // By default ln puts the new link inside a folder that stands at the link path and reports
  // success. The status 500 and the empty folder together rule that out.
  for (bool force : {false, true}) {
    EXPECT_EQ(post("/api/v1/disk/symlink", {{"target", "/etc/hosts"}, {"linkPath", home("dir")}, {"force", force}}).first, 500);
    EXPECT_TRUE(fs::is_empty(home("dir"))) << force;
  }
}

TEST_F(DiskRoutes, DeleteSymlinkRemovesOnlyLinks) {
  writeAll(home("plain.txt"), "keep me");
  fs::create_symlink("plain.txt", home("to-plain"));
  fs::create_symlink("gone", home("dangling"));
  fs::create_directory(home("folder"));
  struct Case {
    std::string path;
    long status;
    json answer;
  };
  // A path that does not exist gets the same refusal as a file or a folder, while a dangling link
  // is still a link and is deleted.
  const json refused{{"success", false}, {"message", "目标不是符号链接，已拒绝删除"}};
  const Case cases[] = {
      {home("to-plain"), 200, done("软链接已删除")},
      {home("dangling"), 200, done("软链接已删除")},
      {home("plain.txt"), 400, refused},
      {home("folder"), 400, refused},
      {home("nothing here"), 400, refused},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/api/v1/disk/symlink/delete", {{"linkPath", c.path}}), std::make_pair(c.status, c.answer)) << c.path;
  EXPECT_FALSE(fs::exists(fs::symlink_status(home("to-plain"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home("dangling"))));
  EXPECT_EQ(readAll(home("plain.txt")), "keep me");
  EXPECT_TRUE(fs::is_directory(home("folder")));
}

// Uses a second sshd whose account is not root, with the loop device and server of the fixture.
// The server does not answer for the command: its error text comes through behind the prefix.
TEST_F(DiskRoutes, ANonRootSessionGetsTheCommandsOwnRefusal) {
  ASSERT_FALSE(loop_.device().empty());
  auto plain = test::SshServer::start({.privateMounts = true});
  ASSERT_TRUE(plain);
  auto id = connect(*plain);
  auto point = (plain->homeDir() / "mnt").string();
  struct Case {
    const char* route;
    json body;
    std::string prefix, own;
  };
  const Case cases[] = {
      {"/api/v1/disk/mount", {{"sessionId", id}, {"device", loop_.device()}, {"mountPoint", point}}, "挂载失败: 命令执行失败: ",
       "must be superuser"},
      {"/api/v1/disk/unmount", {{"sessionId", id}, {"mountPoint", "/tmp"}}, "卸载失败: 命令执行失败: ", "umount: "},
  };
  for (const auto& c : cases) {
    auto [status, answer] = post(c.route, c.body);
    EXPECT_EQ(status, 500) << c.route;
    auto message = answer["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    EXPECT_NE(message.find(c.own), std::string::npos) << message;
  }
  // The fixture's own fstab was not written to this sshd, so its private copy must still match the
  // machine's file. Where the machine has none, both sides read as empty.
  EXPECT_EQ(readAll(plain->privateEtc() / "fstab"), readAll("/etc/fstab"));
}

}  // namespace
}  // namespace keldaro::server
