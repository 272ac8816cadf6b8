/*
 * Drives the sftp_* tools one call at a time and checks both the reply text and what the call
 * leaves on disk. A test plants files in the remote home with the fixture's helpers, runs a tool
 * through ok, failure or call, and then mostly reads the files directly instead of asking a tool
 * again. Uploads also leave tasks in transfers_, which tests read straight from the registry or
 * through sftp_transfer_status. Many replies are compared in full, so rewording a tool's answer
 * breaks tests here.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/process_counts.h"
#include "support/wait.h"
#include "tool_fixture.h"
#include "utils/file_io.h"

namespace keldaro::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 10485760 bytes. Two limits meet at this size and differ at the edge: sftp_read still accepts
// exactly this many bytes and refuses one more, while sftp_upload already moves to the background
// at exactly this many.
constexpr int64_t kThreshold = 10 * 1024 * 1024;

// Byte i is 'a' + i % 23, so the letters run from a to w and repeat. 23 shares no factor with
// power-of-two buffer sizes, so a block copied twice or to the wrong place shows up: byte 32768 is
// 'q' (32768 % 23 = 16), not 'a' again. The size must not be negative.
std::string pattern(int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + i % 23);
  return s;
}

// Adds the live session to tool arguments and narrows the transfer registry to upload tasks.
class FileToolsTest : public ToolTest {
 protected:
  // Works on its own copy and replaces any sessionId already in it. Tests that need a bad session,
  // or a tool that takes none, pass their object directly instead.
  json args(json more) {
    more["sessionId"] = session();
    return more;
  }
  // The upload tasks of this test's registry.
  std::vector<transfer::TransferStatus> uploadTasks() const {
    // Keeps the order of transfers_.list(). The refused-upload test takes back() as the newest
    // task, so that order matters.
    std::vector<transfer::TransferStatus> out;
    for (auto& t : transfers_.list()) {
      if (t.id.starts_with("mcp_upload_")) out.push_back(t);
    }
    return out;
  }
  // Returns the raw reply for tests that pin the exact text, key order included; status() parses
  // the same reply for tests that look at single fields.
  std::string statusText(const std::string& taskId) { return ok("sftp_transfer_status", {{"taskId", taskId}}); }
  json status(const std::string& taskId) { return json::parse(statusText(taskId)); }
};

TEST_F(FileToolsTest, ListAnswersNullForAnEmptyFolderAndFollowsALinkToAFolder) {
  makeDir("empty");
  EXPECT_EQ(ok("sftp_ls", args({{"path", "~/empty"}})), "null");

  // The link is made with an absolute target, and linkTarget must give it back as stored. isDir
  // comes from the folder behind the link while isSymlink still describes the entry itself.
  makeDir("tree/sub");
  link(at("tree/sub").string(), "tree/to-sub");
  auto listed = json::parse(ok("sftp_ls", args({{"path", "~/tree"}})));
  ASSERT_EQ(listed.size(), 2u);
  bool sawLink = false;
  // The loop does not rely on the order of the listing, and the flag makes sure the link's checks
  // really ran.
  for (const auto& e : listed) {
    if (e["name"] != "to-sub") continue;
    sawLink = true;
    EXPECT_EQ(e["isDir"], true);
    EXPECT_EQ(e["isSymlink"], true);
    EXPECT_EQ(e["linkTarget"], at("tree/sub").string());
  }
  EXPECT_TRUE(sawLink) << listed.dump();

  // No path: the login directory.
  plant("in-home.txt", "x");
  // Looks for one entry only, because the login directory may hold other files too.
  EXPECT_NE(ok("sftp_ls", args(json::object())).find(R"("name":"in-home.txt")"), std::string::npos);
  EXPECT_EQ(failure("sftp_ls", {{"sessionId", "ssh_999"}}), "会话不存在");
}

TEST_F(FileToolsTest, WriteWithoutStringContentWritesAnEmptyFile) {
  // json() stands for a call without the content key, json(42) for content of the wrong type;
  // neither is an error.
  for (json content : {json(), json(42)}) {
    SCOPED_TRACE(content.dump());
    // Planted anew in each round, so an empty file afterwards proves that this call truncated it
    // and not the round before.
    plant("w.txt", "old content");
    json a = args({{"path", "~/w.txt"}});
    if (!content.is_null()) a["content"] = content;
    EXPECT_EQ(ok("sftp_write", a), "File written: ~/w.txt");
    EXPECT_EQ(test::readFile(at("w.txt")), "");
  }
  EXPECT_EQ(ok("sftp_write", args({{"path", "~/w.txt"}, {"content", "<b>&"}})), "File written: ~/w.txt");
  EXPECT_EQ(ok("sftp_read", args({{"path", "~/w.txt"}})), "<b>&");
}

TEST_F(FileToolsTest, ReadStopsAboveTenMebibytes) {
  std::string exact = pattern(kThreshold);
  plant("exact.bin", exact);
  plant("over.bin", exact + "x");
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print two texts of 10 MiB.
  EXPECT_TRUE(ok("sftp_read", args({{"path", "~/exact.bin"}})) == exact);
  EXPECT_EQ(failure("sftp_read", args({{"path", "~/over.bin"}})), "文件过大，无法在线编辑");
}

TEST_F(FileToolsTest, ShellPathsReachMkdirRenameAndRemoveAsOneWord) {
  // Unquoted, the apostrophe would open a shell string, the blanks would split the path into
  // several words and $HOME would be expanded. The "/deep" below it also needs mkdir to create the
  // missing parent.
  const std::string odd = "it's a $HOME dir";
  EXPECT_EQ(ok("sftp_mkdir", args({{"path", "~/" + odd + "/deep"}})), "Directory created: ~/" + odd + "/deep");
  EXPECT_TRUE(fs::is_directory(at(odd + "/deep")));
  const std::string moved = "mv'd $x y";
  EXPECT_EQ(ok("sftp_rename", args({{"oldPath", "~/" + odd}, {"newPath", "~/" + moved}})),
            "Renamed: ~/" + odd + " -> ~/" + moved);
  EXPECT_TRUE(fs::is_directory(at(moved + "/deep")));
  EXPECT_FALSE(present(odd));
  // The path is absolute because sftp_rm does not expand a tilde, as the next test shows. The
  // folder still holds "deep", so the removal has to be recursive.
  EXPECT_EQ(ok("sftp_rm", args({{"path", at(moved).string()}})), "Removed: " + at(moved).string());
  EXPECT_FALSE(present(moved));
}

TEST_F(FileToolsTest, RemoveTakesATildeLiterallyAndAMissingPathIsNoError) {
  plant("keep.txt", "mine");
  // A second keep.txt inside a folder really named "~". Which of the two files disappears tells
  // whether the tilde was expanded.
  plant("~/keep.txt", "the literal folder's");
  EXPECT_EQ(ok("sftp_rm", args({{"path", "~/keep.txt"}})), "Removed: ~/keep.txt");
  EXPECT_TRUE(present("keep.txt"));
  EXPECT_FALSE(present("~/keep.txt"));
  EXPECT_EQ(ok("sftp_rm", args({{"path", at("never-there").string()}})), "Removed: " + at("never-there").string());
}

TEST_F(FileToolsTest, StatDescribesALinkByItsTarget) {
  plant("target.txt", "12345");
  link(at("target.txt").string(), "ln");
  auto info = json::parse(ok("sftp_stat", args({{"path", "~/ln"}})));
  // 5 is the length of the target's content "12345"; the link is followed, which is also why
  // isSymlink is false here although sftp_ls reports true for a link.
  EXPECT_EQ(info["size"], 5);
  EXPECT_EQ(info["isSymlink"], false);
  EXPECT_FALSE(info.contains("linkTarget"));
  EXPECT_TRUE(call("sftp_stat", args({{"path", "~/nothing"}})).isError);
}

TEST_F(FileToolsTest, SmallUploadRunsInTheCallAndCompletesItsTask) {
  // One byte below the limit, 10485759, is the largest size that is still copied within the call.
  auto local = local_.write("small.bin", pattern(kThreshold - 1));
  EXPECT_EQ(ok("sftp_upload", args({{"localPath", local.string()}, {"remotePath", "~/small.bin"}})),
            fmt::format("Upload completed: {} -> ~/small.bin ({} bytes)", local.string(), kThreshold - 1));
  EXPECT_TRUE(test::readFile(at("small.bin")) == pattern(kThreshold - 1));
  auto tasks = uploadTasks();
  ASSERT_EQ(tasks.size(), 1u);
  // The fixed width of 19 digits makes ids sort the same way as text and as numbers.
  EXPECT_TRUE(std::regex_match(tasks[0].id, std::regex("mcp_upload_[0-9]{19}"))) << tasks[0].id;
  // Doubled braces are fmt's escape for single ones. Comparing the text pins the key order and
  // shows that a completed task carries no error field.
  EXPECT_EQ(statusText(tasks[0].id), fmt::format(R"({{"id":"{}","name":"small.bin","direction":"upload","totalSize":{},)"
                                  R"("transferred":{},"progress":100,"speed":"","status":"completed"}})",
                                  tasks[0].id, kThreshold - 1, kThreshold - 1));
}

TEST_F(FileToolsTest, LargeUploadAnswersAtOnceAndReportsThroughItsTask) {
  // Exactly the limit, the smallest size that goes to the background.
  auto local = local_.write("big.bin", pattern(kThreshold));
  (void)ok("sftp_ls", args(json::object()));  // the SFTP client exists before the counts
  const int threads = test::threadCount();
  const int fds = test::descriptorCount();

  // The path to the host is frozen, so a call that waited for the copy would not come back.
  env_->relay()->setFrozen(true);
  // Without overwrite the call must first learn from the host whether the file exists, since that
  // refusal comes in its reply, and the frozen path would block it. With overwrite=true the answer
  // can come at once.
  std::string text = ok("sftp_upload", args({{"localPath", local.string()}, {"remotePath", "~/big.bin"},
                                             {"overwrite", true}}));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(
      R"(Upload started \(async\): taskId=(mcp_upload_[0-9]+), file=big\.bin, size=10485760 bytes\. Use sftp_transfer_status to check progress\.)")))
      << text;
  const std::string taskId = m[1];
  auto during = status(taskId);
  // Nothing can pass while the path is frozen, so these values cannot change between the answer
  // and the checks.
  EXPECT_EQ(during["status"], "processing");
  EXPECT_EQ(during["transferred"], 0);
  EXPECT_EQ(during["speed"], "");
  env_->relay()->setFrozen(false);

  // Waits for any end, not for success, so a failed upload stops the wait early and its error
  // shows in the text comparison below.
  ASSERT_TRUE(test::waitUntil([&] { return status(taskId)["status"] != "processing"; }, std::chrono::seconds(20)));
  EXPECT_EQ(statusText(taskId), fmt::format(R"({{"id":"{}","name":"big.bin","direction":"upload",)"
                                               R"("totalSize":10485760,"transferred":10485760,"progress":100,)"
                                               R"("speed":"","status":"completed"}})",
                                               taskId));
  EXPECT_TRUE(test::readFile(at("big.bin")) == pattern(kThreshold));
  // The worker has to be finished before threads and descriptors are compared with the counts
  // taken earlier.
  uploads_.joinAll();
  // A joined worker can stay in /proc for a moment; one that stays is a leak.
  EXPECT_TRUE(test::waitUntil([&] { return test::threadCount() == threads; }, std::chrono::seconds(2)))
      << test::threadCount() << " vs " << threads;
  EXPECT_EQ(test::descriptorCount(), fds);
}

TEST_F(FileToolsTest, UploadOntoAnExistingFileIsRefusedAndItsTaskFails) {
  auto small = local_.write("s.bin", "new bytes");
  auto large = local_.write("l.bin", pattern(kThreshold));
  struct Case {
    const char* name;
    fs::path local;
    json overwrite;  // null: not given
    std::string want;
    std::string taskError;
  };
  // The refusal of a small upload names the expanded path, that of a large one the path as the
  // caller wrote it.
  const std::string expanded = at("exists.bin").string();
  const std::string refusedHere = "远程文件已存在: " + expanded + "（如需覆盖请设置 overwrite=true）";
  // For a large file the reply adds the path and a hint to the task's shorter error; for a small
  // one both texts are the same. The text "true" is not the boolean, so it counts as no overwrite.
  const Case cases[] = {
      {"large", large, nullptr, "remote file already exists: ~/exists.bin (set overwrite=true to replace it)",
       "remote file already exists"},
      {"small", small, nullptr, refusedHere, refusedHere},
      {"small, overwrite as text", small, "true", refusedHere, refusedHere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant("exists.bin", "old");
    transfer::TransferRegistry fresh;
    json a = args({{"localPath", c.local.string()}, {"remotePath", "~/exists.bin"}});
    if (!c.overwrite.is_null()) a["overwrite"] = c.overwrite;
    // Tasks of earlier rounds stay in the registry, so each round counts from what is already
    // there.
    size_t before = uploadTasks().size();
    EXPECT_EQ(failure("sftp_upload", a), c.want);
    auto tasks = uploadTasks();
    ASSERT_EQ(tasks.size(), before + 1);
    auto s = status(tasks.back().id);  // ids grow with time
    EXPECT_EQ(s["status"], "failed");
    EXPECT_EQ(s["error"], c.taskError);
    EXPECT_EQ(test::readFile(at("exists.bin")), "old");
  }
  // With overwrite the small one goes through.
  EXPECT_EQ(ok("sftp_upload", args({{"localPath", small.string()}, {"remotePath", "~/exists.bin"}, {"overwrite", true}})),
            fmt::format("Upload completed: {} -> ~/exists.bin (9 bytes)", small.string()));
  EXPECT_EQ(test::readFile(at("exists.bin")), "new bytes");
}

TEST_F(FileToolsTest, UploadOfAFolderOrAMissingFileMakesNoTask) {
  // Both refusals come before a task is registered, unlike the refusal of an existing remote file,
  // which leaves a failed task.
  EXPECT_EQ(failure("sftp_upload", args({{"localPath", local_.path().string()}, {"remotePath", "~/x"}})),
            "localPath is a directory, not a file");
  auto missing = local_.path() / "nope.bin";
  EXPECT_EQ(failure("sftp_upload", args({{"localPath", missing.string()}, {"remotePath", "~/x"}})),
            "local file not found: stat " + missing.string() + ": No such file or directory");
  EXPECT_TRUE(uploadTasks().empty());
  EXPECT_EQ(failure("sftp_transfer_status", {{"taskId", "mcp_upload_1"}}), "task not found");
}

TEST_F(FileToolsTest, DownloadCreatesMissingFoldersAndCountsTheRemoteSize) {
  plant("dl.txt", "downloaded <content>\n");
  auto local = local_.path() / "new" / "deeper" / "dl.txt";
  // The 21 bytes are 10 for "downloaded", 1 for the blank, 9 for "<content>" and 1 for the
  // newline.
  EXPECT_EQ(ok("sftp_download", args({{"remotePath", "~/dl.txt"}, {"localPath", local.string()}})),
            "Download completed: ~/dl.txt -> " + local.string() + " (21 bytes)");
  EXPECT_EQ(test::readFile(local), "downloaded <content>\n");
  // The expected modes follow the umask of the running process; with 022 they are 0644 for the
  // file and 0755 for the folder.
  unsigned umask = static_cast<unsigned>(utils::processUmask());
  EXPECT_EQ(test::fileMode(local), 0666u & ~umask);
  EXPECT_EQ(test::fileMode(local.parent_path()), 0755u & ~umask);

  // An existing file is replaced and keeps its mode.
  ASSERT_EQ(::chmod(local.c_str(), 0600), 0);
  plant("dl.txt", "second");
  EXPECT_EQ(ok("sftp_download", args({{"remotePath", "~/dl.txt"}, {"localPath", local.string()}})),
            "Download completed: ~/dl.txt -> " + local.string() + " (6 bytes)");
  EXPECT_EQ(test::readFile(local), "second");
  EXPECT_EQ(test::fileMode(local), 0600u);
  // The copy goes through a temporary in the same folder, so the listing must show the final name
  // alone.
  EXPECT_EQ(test::namesIn(local.parent_path()), std::set<std::string>{"dl.txt"});
}

TEST_F(FileToolsTest, FailedDownloadKeepsTheOldLocalFileAndLeavesNoTemporary) {
  auto local = local_.write("keep/old.txt", "the user's file");
  makeDir("a-folder");
  // A folder opens, but reading it fails.
  ToolResult r = call("sftp_download", args({{"remotePath", "~/a-folder"}, {"localPath", local.string()}}));
  EXPECT_TRUE(r.isError) << r.text;
  EXPECT_EQ(test::readFile(local), "the user's file");
  EXPECT_EQ(test::namesIn(local.parent_path()), std::set<std::string>{"old.txt"});
  EXPECT_TRUE(call("sftp_download", args({{"remotePath", "~/missing"}, {"localPath", local.string()}})).isError);
  EXPECT_EQ(test::readFile(local), "the user's file");
}

TEST_F(FileToolsTest, DownloadCutMidCopyKeepsTheOldLocalFile) {
  // 30 MiB, so that there is time to cut the connection between the first bytes on disk and the
  // last.
  plant("huge.bin", pattern(3 * kThreshold));
  auto local = local_.write("cut/huge.bin", "the user's file");
  const fs::path dir = local.parent_path();
  ToolResult r;
  // The call blocks until the download ends, so it needs its own thread. Only that thread writes
  // r, and the test reads it after the join.
  std::thread download([&] { r = call("sftp_download", args({{"remotePath", "~/huge.bin"}, {"localPath", local.string()}})); });
  // Cut once part of the copy is on disk: the temporary beside the file has grown.
  bool copying = test::waitUntil([&] {
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;
      // The temporary may vanish between listing and asking its size. file_size then returns the
      // largest value, which is above 0, so ec has to be checked as well.
      if (e.path().filename() != "huge.bin" && e.file_size(ec) > 0 && !ec) return true;
    }
    return false;
  });
  // Freezing first stops the flow, so the copy cannot finish just before the connections are
  // severed.
  env_->relay()->setFrozen(true);
  env_->relay()->severAll();
  env_->relay()->setFrozen(false);
  download.join();
  // Checked only after the join: a fatal assertion returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  ASSERT_TRUE(copying) << "the copy never began";
  EXPECT_TRUE(r.isError) << r.text;
  EXPECT_EQ(test::readFile(local), "the user's file");
  EXPECT_EQ(test::namesIn(dir), std::set<std::string>{"huge.bin"});
}

}  // namespace
}  // namespace keldaro::mcp
