/*
 * Takes an Updater through download, extraction and preparation of the install command, against a
 * loopback service and a throwaway installation. Each step needs the work token that begin() hands
 * out, and only one token can be out at a time, so the fixture's helpers take one per call and
 * release it on return. Results are checked in three places: the returned value, the files in the
 * work folder and the Status a client would see. Table-driven tests reuse one Updater, so a later
 * case also runs over what an earlier one left behind.
 */
#include "update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/loopback_listener.h"
#include "support/process_counts.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/fake_update_service.h"
#include "update/platform.h"
#include "update/test_archives.h"

namespace keldaro::update {
namespace {

namespace fs = std::filesystem;
using Answer = test::FakeUpdateService::Answer;
using test::ArchiveEntry;

// An installation in a temporary folder: the executable's path, and the updater beside it.
class UpdaterTest : public ::testing::Test {
 protected:
  // The folder and the old executable exist before the Updater is made, as they would in a real
  // installation.
  UpdaterTest() {
    fs::create_directories(app());
    std::ofstream(app() / "Keldaro") << "old";
    updater_ = std::make_unique<Updater>(app() / "Keldaro");
  }
  fs::path app() const { return dir_.path() / "app"; }
  // The scratch file lies beside app(), not inside it, so the Updater's own folders hold only what
  // the test puts there or the Updater itself saves.
  std::string archiveBytes(bool zip, const std::vector<ArchiveEntry>& entries) {
    fs::path p = dir_.path() / (zip ? "made.zip" : "made.tar.gz");
    zip ? test::writeZip(p, entries) : test::writeTarGz(p, entries);
    return test::readFile(p);
  }
  std::string info(nlohmann::json fields) { return fields.dump(); }
  // The token lives until this function returns, which lets the next helper call begin again.
  // EXPECT is used because ASSERT cannot return from a function with a result.
  Result<void> download(const std::string& address) {
    auto work = updater_->begin();
    EXPECT_TRUE(work);
    return updater_->Download(*work, address);
  }
  Result<void> extract() {
    auto work = updater_->begin();
    EXPECT_TRUE(work);
    return updater_->Extract(*work);
  }

  // Members are destroyed in reverse order: the Updater goes first, then the service it talks to,
  // then the folder it works in.
  test::TempDir dir_;
  test::FakeUpdateService service_;
  std::unique_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, WorkFolderLiesBesideTheExecutable) {
  // The temporary folder may be reached through a symbolic link, while the Updater reports
  // resolved paths, so the expected ones are resolved too.
  fs::path resolved = fs::canonical(app());
  EXPECT_EQ(updater_->workDir(), resolved / "update_temp");
  EXPECT_EQ(updater_->zipPath(), resolved / "update_temp" / "Keldaro_update.zip");
  EXPECT_EQ(updater_->tarPath(), resolved / "update_temp" / "Keldaro_update.tar.gz");
  EXPECT_EQ(updater_->extractDir(), resolved / "update_temp" / "extracted");
  EXPECT_EQ(updater_->Status(), (Status{"idle", 0, "就绪"}));
}

// An archive extension in the address outweighs the content type, whatever its case: "/pkg.tar.gz"
// sent as application/zip is still saved as a tar. Without an extension, as for "/dl", the content
// type decides.
TEST_F(UpdaterTest, AnArchiveAnswerIsSavedByItsTypeWithThePlatformKeys) {
  struct Case {
    const char* path;
    const char* contentType;
    bool tar;
  } cases[] = {
      {"/dl?channel=beta", "application/octet-stream", false},
      {"/dl", "application/gzip", true},
      {"/dl", "application/x-tar", true},
      {"/pkg.TGZ", "application/octet-stream", true},
      {"/pkg.tar.gz", "application/zip", true},
      {"/pkg.zip", "application/octet-stream", false},
  };
  const std::string body(5000, 'z');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.contentType);
    // The service looks answers up by path alone, so "/dl?channel=beta" is registered as "/dl".
    // With no '?' find returns npos and substr keeps the whole string.
    std::string path = std::string(c.path).substr(0, std::string(c.path).find('?'));
    service_.set(path, Answer{.contentType = c.contentType, .body = body});
    ASSERT_TRUE(download(service_.url(c.path)));
    fs::path saved = c.tar ? updater_->tarPath() : updater_->zipPath();
    fs::path other = c.tar ? updater_->zipPath() : updater_->tarPath();
    EXPECT_EQ(test::readFile(saved), body);
    // Cases run in one folder, so this also shows that a download removes the other kind left by
    // the case before: the second case saves a tar where the first had saved a ZIP.
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(updater_->Status(), (Status{"downloading", 100, "下载完成"}));
  }
  auto asked = service_.requests();
  ASSERT_FALSE(asked.empty());
  // The first request is that of the first case. The platform keys are merged with the caller's
  // own query, and the keys come out in alphabetical order.
  EXPECT_EQ(asked.front(), std::string("/dl?arch=") + kPlatformArch + "&channel=beta&os=linux");
}

// A ZIP left by an earlier attempt must not be unpacked in place of the tar.gz just fetched.
TEST_F(UpdaterTest, DownloadInformationNamesTheArchiveWhichReplacesAStaleOne) {
  fs::create_directories(updater_->workDir());
  std::ofstream(updater_->zipPath()) << "stale zip";
  std::string archive = archiveBytes(false, {{.name = "Keldaro", .content = "new", .mode = 0755}});
  // The charset parameter must not keep the answer from being recognised as JSON. The upper-case
  // TGZ must still select the tar path.
  service_.set("/dl", Answer{.contentType = "application/json; charset=utf-8",
                             .body = info({{"ok", true}, {"download_url", service_.url("/files/k.TGZ")}, {"version", "9.0"},
                                           {"file_size", archive.size()}, {"file_name", "Keldaro-9.0.TGZ"}})});
  service_.set("/files/k.TGZ", Answer{.body = archive});
  // Counted once the fake service is listening, so that only descriptors opened by the download
  // and the extraction can make a difference.
  int before = test::descriptorCount();
  ASSERT_TRUE(download(service_.url("/dl")));
  EXPECT_EQ(test::readFile(updater_->tarPath()), archive);
  EXPECT_FALSE(fs::exists(updater_->zipPath()));
  // The archive's own address is fetched as given, without the platform keys.
  EXPECT_EQ(service_.requests().back(), "/files/k.TGZ");
  ASSERT_TRUE(extract());
  EXPECT_EQ(test::readFile(updater_->extractDir() / "Keldaro"), "new");
  EXPECT_EQ(updater_->Status(), (Status{"ready", 100, "解压完成，等待安装"}));
  // The fake service closes its side of a finished connection on its own threads, a moment later.
  EXPECT_TRUE(test::waitUntil([&] { return test::descriptorCount() == before; }, std::chrono::seconds(5)))
      << test::descriptorCount() << " descriptors, " << before << " before";
}

TEST_F(UpdaterTest, FailuresReturnToIdleWithTheirText) {
  // A second service on the same host but another port, which makes it a different origin.
  test::FakeUpdateService elsewhere;
  elsewhere.set("/pkg.zip", Answer{.body = "zip"});
  std::string closedPort;
  {
    // The listener closes at the end of this scope, leaving a port number on which connections are
    // refused.
    test::LoopbackListener l(AF_INET, 0);
    closedPort = std::to_string(l.port());
  }
  // `error` is matched as a prefix, because some texts end in details from a library or the
  // system. For an HTTP failure the status carries only the short "HTTP 404", while the returned
  // error also says which request failed. In the case of the short archive the transfer itself is
  // complete at 5 bytes; only the announced file_size of 10 gives it away.
  struct Case {
    const char* name;
    Answer first;
    Answer archive;  // at /pkg.zip
    std::string error;
    std::string status;  // empty: as the error
    std::string address = "/dl";
  } cases[] = {
      {"first answer refused", {.status = 404, .body = "no"}, {}, "获取下载地址失败，HTTP 404", "HTTP 404"},
      {"information not ok",
       {.contentType = "application/json", .body = info({{"ok", false}, {"download_url", "http://x/\"a\""}})},
       {},
       "下载接口返回无效地址（ok=false, download_url=\"http://x/\\\"a\\\"\"）",
       ""},
      {"information without address", {.contentType = "application/json", .body = info({{"ok", true}})}, {},
       "下载接口返回无效地址（ok=true, download_url=\"\"）", ""},
      {"information not JSON", {.contentType = "application/json", .body = "{ok"}, {}, "解析下载信息失败: ", ""},
      {"archive refused",
       {.contentType = "application/json", .body = info({{"ok", true}, {"download_url", service_.url("/pkg.zip")}, {"file_name", "p.zip"}})},
       {.status = 500, .body = "x"},
       "下载更新包失败，HTTP 500",
       "HTTP 500"},
      {"archive shorter than announced",
       {.contentType = "application/json",
        .body = info({{"ok", true}, {"download_url", service_.url("/pkg.zip")}, {"file_name", "p.zip"}, {"file_size", 10}})},
       {.body = "12345"},
       "更新包大小不符: 应为 10 字节，实际保存 5 字节",
       ""},
      {"archive on another origin over http",
       {.contentType = "application/json", .body = info({{"ok", true}, {"download_url", elsewhere.url("/pkg.zip")}, {"file_name", "p.zip"}})},
       {},
       "下载地址不可信（须为 https 或与下载接口同源）: \"" + elsewhere.url("/pkg.zip") + "\"",
       ""},
      {"service unreachable", {}, {}, "获取下载地址失败: ", "", "http://127.0.0.1:" + closedPort + "/dl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both answers are set anew for each case, so none sees its predecessor's. A case that leaves
    // one out gets status 200 with an empty body.
    service_.set("/dl", c.first);
    service_.set("/pkg.zip", c.archive);
    auto r = download(c.address.starts_with("http") ? c.address : service_.url(c.address));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    Status s = updater_->Status();
    EXPECT_EQ(s.stage, "idle");
    EXPECT_EQ(s.progress, 0);
    EXPECT_TRUE(s.message.starts_with(c.status.empty() ? c.error : c.status)) << s.message;
    // Where no separate status is given, the two texts must agree in full, not just in their
    // beginning.
    if (c.status.empty()) {
      EXPECT_EQ(s.message, r.error().message());
    }
  }
  // The foreign address must be refused before any request goes out to it.
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Polls the status while a paced download runs and keeps every distinct one.
std::vector<Status> watch(Updater& updater, const std::function<void()>& run) {
  // `seen` belongs to the watcher thread until join, and only then to the caller. `run` must not
  // throw: leaving with the thread unjoined would terminate the program.
  std::atomic<bool> done = false;
  std::vector<Status> seen;
  std::thread watcher([&] {
    while (!done) {
      Status s = updater.Status();
      // Only the last entry is compared, so a status that comes back later is recorded again. One
      // that lasts less than the 5 ms between polls can be missed.
      if (seen.empty() || !(seen.back() == s)) seen.push_back(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  run();
  done = true;
  watcher.join();
  // Read once more after the join, so the final status is in the list even if the watcher stopped
  // before seeing it.
  if (Status s = updater.Status(); seen.empty() || !(seen.back() == s)) seen.push_back(s);
  return seen;
}

TEST_F(UpdaterTest, ProgressUsesTheAnnouncedFileSizeOrStaysStill) {
  const std::string archive(1000000, 'a');
  for (bool withSize : {true, false}) {
    SCOPED_TRACE(withSize ? "file_size given" : "no size at all");
    nlohmann::json fields = {{"ok", true}, {"download_url", service_.url("/big.zip")}, {"file_name", "big.zip"}};
    if (withSize) fields["file_size"] = archive.size();
    service_.set("/dl", Answer{.contentType = "application/json", .body = info(fields)});
    // The body is sent chunked, without a Content-Length, so file_size is the only possible source
    // of a total. 1,000,000 bytes make 16 pieces of up to 64 KiB with 15 pauses of 60 ms, about
    // 900 ms in all, which gives the 5 ms polling plenty of intermediate values to see.
    service_.set("/big.zip", Answer{.body = archive, .announceLength = false, .pause = std::chrono::milliseconds(60)});
    auto seen = watch(*updater_, [&] { ASSERT_TRUE(download(service_.url("/dl"))); });
    bool midway = false;
    for (const auto& s : seen) {
      // This message goes with a known total. Without one it must not appear at all, since no
      // percentage could be worked out.
      if (s.message == "下载中...") {
        EXPECT_TRUE(withSize);
        midway = midway || (s.progress > 0 && s.progress < 100);
      }
    }
    EXPECT_EQ(midway, withSize);
    if (!withSize) {
      // Only the start and the end: the message keeps the file name until the end.
      EXPECT_EQ(seen.back(), (Status{"downloading", 100, "下载完成"}));
      bool named = false;
      for (const auto& s : seen) named = named || s.message == "开始下载 big.zip";
      EXPECT_TRUE(named);
    }
  }
}

TEST_F(UpdaterTest, ExtractWithoutArchiveAndTheZipTakesPrecedence) {
  auto none = extract();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "更新包不存在");
  EXPECT_EQ(updater_->Status(), (Status{"idle", 0, "更新包不存在"}));

  fs::create_directories(updater_->workDir());
  test::writeZip(updater_->zipPath(), {{.name = "from-zip", .content = "z"}});
  test::writeTarGz(updater_->tarPath(), {{.name = "from-tar", .content = "t"}});
  // Something left from an earlier extraction, which must be gone after the next one so that old
  // and new files do not mix.
  fs::create_directories(updater_->extractDir() / "old");
  ASSERT_TRUE(extract());
  EXPECT_TRUE(fs::exists(updater_->extractDir() / "from-zip"));
  EXPECT_FALSE(fs::exists(updater_->extractDir() / "from-tar"));
  EXPECT_FALSE(fs::exists(updater_->extractDir() / "old"));

  // A member that climbs out of the target folder fails the extraction. The returned error is the
  // bare reason, while the status puts "解压失败: " in front of it.
  test::writeZip(updater_->zipPath(), {{.name = "../evil", .content = "z"}});
  auto bad = extract();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "非法的压缩包路径: ../evil");
  EXPECT_EQ(updater_->Status(), (Status{"idle", 0, "解压失败: 非法的压缩包路径: ../evil"}));
}

TEST_F(UpdaterTest, OneWorkAtATimeAndNoneAfterTheHandOver) {
  auto first = updater_->begin();
  ASSERT_TRUE(first);
  EXPECT_FALSE(updater_->begin());
  // Destroying the token is what frees the Updater for the next begin().
  first.reset();
  auto second = updater_->begin();
  ASSERT_TRUE(second);
  // The token moves into the Updater and is not given back, so begin() refuses from here on.
  updater_->handOver(std::move(*second));
  EXPECT_FALSE(updater_->begin()) << "a second installation would race the updater already started";
}

// A file directly in the folder wins. Below it, folders are walked depth first in lexical order
// and the name is compared without regard to case: "a/b/keldaro" comes before "a2/Keldaro" because
// "a" sorts before "a2". The whole name has to match, so "Keldaro.exe" is not a hit, and a folder
// of that name is passed over.
TEST(FindNewExecutable, TopLevelFirstThenTheFirstInLexicalOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // "/"-ended: a folder
    const char* expected;            // null: none
  } cases[] = {
      {"top level", {"Keldaro", "bin/Keldaro"}, "Keldaro"},
      {"bin before other", {"other/KELDARO", "bin/Keldaro", "bin2/keldaro"}, "bin/Keldaro"},
      {"case ignored below", {"zz/keldaro"}, "zz/keldaro"},
      {"folders do not count", {"Keldaro/", "a/Keldaro/", "b/x"}, nullptr},
      {"depth first", {"a/b/keldaro", "a2/Keldaro"}, "a/b/keldaro"},
      {"none", {"Keldaro.exe", "keldaro.sh"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (const auto& f : c.files) {
      if (f.ends_with('/')) {
        fs::create_directories(dir.path() / f);
      } else {
        dir.write(f, "x");
      }
    }
    auto found = findNewExecutable(dir.path());
    if (!c.expected) {
      EXPECT_FALSE(found) << *found;
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, dir.path() / c.expected);
    }
  }
}

TEST_F(UpdaterTest, PrepareInstallNeedsTheUpdaterAndTheNewProgram) {
  fs::create_directories(updater_->extractDir());
  std::ofstream(updater_->extractDir() / "readme") << "no program";
  auto work = updater_->begin();
  // One token serves both calls: a failed PrepareInstall does not use it up.
  ASSERT_TRUE(work);
  auto noUpdater = updater_->PrepareInstall(*work);
  ASSERT_FALSE(noUpdater);
  EXPECT_EQ(noUpdater.error().message(), "未找到 update，请确认更新程序已放置到应用目录");
  EXPECT_EQ(updater_->Status(), (Status{"idle", 0, "就绪"}));

  // The content does not matter, as PrepareInstall only returns a command and this test never
  // starts it.
  std::ofstream(app() / "update") << "#!/bin/sh\n";
  auto noProgram = updater_->PrepareInstall(*work);
  ASSERT_FALSE(noProgram);
  EXPECT_EQ(noProgram.error().message(), "解压包中未找到新的 Keldaro 可执行文件");
  EXPECT_EQ(updater_->Status().stage, "idle");
}

// The new program needs its execute bit though a DOS ZIP or a careless packer carried none.
TEST_F(UpdaterTest, PrepareInstallMakesTheNewProgramExecutable) {
  std::ofstream(app() / "update") << "#!/bin/sh\n";
  fs::create_directories(updater_->workDir());
  struct Case {
    const char* name;
    std::function<void()> write;
  } cases[] = {
      {"dos zip", [&] { test::writeDosZip(updater_->zipPath(), {{"pkg/Keldaro", "new"}}); }},
      {"zip with 0644", [&] { test::writeZip(updater_->zipPath(), {{.name = "pkg/Keldaro", .content = "new", .mode = 0644}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case overwrites the first one's ZIP, and its extraction replaces the unpacked
    // program, so an execute bit set earlier cannot carry over.
    c.write();
    ASSERT_TRUE(extract());
    // extract() has already released its own token. This one ends with the loop body, so the next
    // case can begin.
    auto work = updater_->begin();
    ASSERT_TRUE(work);
    auto command = updater_->PrepareInstall(*work);
    ASSERT_TRUE(command) << command.error().message();
    fs::path exe = updater_->extractDir() / "pkg" / "Keldaro";
    EXPECT_EQ(test::readFile(exe), "new");
    EXPECT_EQ(::access(exe.c_str(), X_OK), 0);
    fs::path appDir = fs::canonical(app());
    EXPECT_EQ(command->program, appDir / "update");
    EXPECT_EQ(command->workingDir, appDir);
    // The pid is that of the running process, which is to be replaced. The new folder is the one
    // holding the executable, here "extracted/pkg", not the extraction root, so an archive with a
    // wrapping folder works too.
    EXPECT_EQ(command->args, (std::vector<std::string>{"--pid=" + std::to_string(::getpid()), "--old-exe=" + (appDir / "Keldaro").string(),
                                                       "--new-exe=" + exe.string(), "--new-dir=" + exe.parent_path().string(),
                                                       "--restart=true", "--backup=true"}));
    // The status already reads "installing" although only the command has been prepared.
    EXPECT_EQ(updater_->Status(), (Status{"installing", 100, "启动更新程序"}));
  }
}

}  // namespace
}  // namespace keldaro::update
