/*
 * Runs the three upload forms and the host-to-host copy against an SSH server whose account home
 * lies on this machine, so the results are read straight from disk. Generated, failing and
 * in-memory sources feed the uploads, and callbacks trigger cancellation at chosen points.
 * UploadTest notes the names in the fresh home during SetUp, and the tests later compare the
 * remaining names to catch temporary files left behind. TransferTest opens a second session to the
 * same account, so source and destination share one home although they go through different
 * sessions.
 */
#include "files/upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "support/account_files.h"
#include "support/connected_manager.h"
#include "support/files.h"
#include "support/process_counts.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::files {
namespace {

namespace fs = std::filesystem;

// `size` bytes of a repeating pattern, made as they are read, counting what was asked for; an
// optional hook runs when the read that delivers the last byte happens.
class PatternSource final : public ByteSource {
 public:
  explicit PatternSource(int64_t size, std::function<void()> onLastPiece = {})
      : size_(size), onLastPiece_(std::move(onLastPiece)) {}
  // Hands out as much as fits in the buffer, and 0 once everything is given, which marks the end.
  // The hook runs once for a non-empty source: later reads have n equal to 0 and skip it.
  Result<size_t> read(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - given_));
    for (size_t i = 0; i < n; ++i) buf[i] = byteAt(given_ + static_cast<int64_t>(i));
    given_ += static_cast<int64_t>(n);
    if (n > 0 && given_ == size_ && onLastPiece_) onLastPiece_();
    return n;
  }
  int64_t given() const { return given_; }
  // The period of 23 does not divide the usual power-of-two piece sizes, so a piece written at the
  // wrong place changes the content. At 32768, for instance, the remainder is 16 and the byte is
  // 'q', not 'a' as at the start.
  static char byteAt(int64_t at) { return static_cast<char>('a' + at % 23); }
  static std::string content(int64_t size) {
    std::string s(static_cast<size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i) s[static_cast<size_t>(i)] = byteAt(i);
    return s;
  }

 private:
  int64_t size_;
  int64_t given_ = 0;
  std::function<void()> onLastPiece_;
};

// Delivers `good` bytes and then fails.
class FailingSource final : public ByteSource {
 public:
  explicit FailingSource(size_t good) : good_(good) {}
  // The error comes on the read after the last good byte, so the uploader has already received
  // data when it fails. This source never reports a normal end.
  Result<size_t> read(std::span<char> buf) override {
    if (good_ == 0) return fail("源读取失败");
    size_t n = std::min(buf.size(), good_);
    std::memset(buf.data(), 'x', n);
    good_ -= n;
    return n;
  }

 private:
  size_t good_;
};

// Tells a file replaced by another one from a file rewritten in place, where the number stays the
// same. lstat looks at the name itself and does not follow a link; 0 stands for a file that cannot
// be examined.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class UploadTest : public ::testing::Test, protected test::AccountFiles {
 protected:
  void SetUp() override {
    env_ = test::ConnectedManager::start();
    ASSERT_TRUE(env_);
    use(env_->server().homeDir(), env_->server().user());
    // Has to be taken before a test creates something, or that file would be hidden from the
    // leftover checks.
    skeleton_ = test::namesIn(home());
  }

  ssh::SSHManager& manager() { return env_->manager(); }
  const std::string& id() const { return env_->session(); }
  // The names in `rel`, less the account's own start files in the home.
  std::set<std::string> namesIn(const std::string& rel = "") const {
    std::set<std::string> names = test::namesIn(at(rel));
    // The noted names belong to the home itself, so listings of subfolders are returned in full.
    if (rel.empty()) {
      for (const auto& n : skeleton_) names.erase(n);
    }
    return names;
  }

  // Gives the mounted file system to the account; with mode 0755 no one but the owner may create
  // files in it, and without uid and gid the upload would lack permission instead of space.
  std::string mountOptions(const std::string& size) const {
    return "size=" + size + ",mode=0755,uid=" + std::to_string(uid()) + ",gid=" + std::to_string(gid());
  }

  std::unique_ptr<test::ConnectedManager> env_;
  std::set<std::string> skeleton_;
};

// The three upload forms behind one signature, for rules they share.
struct Form {
  const char* name;
  std::function<Result<void>(ssh::SSHManager&, const std::string&, const std::string&, ByteSource&, int64_t, bool)> run;
};
// The callbacks and the stop token are left empty, so tests that loop over the forms also cover
// calls made without them.
const Form kForms[] = {
    {"plain", [](auto& m, auto& id, auto& path, ByteSource& s, int64_t size, bool ow) {
       return UploadStream(m, id, path, s, size, ow);
     }},
    {"progress", [](auto& m, auto& id, auto& path, ByteSource& s, int64_t size, bool ow) {
       return UploadStreamWithProgress(m, "task", id, path, s, size, ow, {});
     }},
    {"tracked", [](auto& m, auto& id, auto& path, ByteSource& s, int64_t size, bool ow) {
       return UploadStreamTracked(m, id, path, s, size, ow, {}, {});
     }},
};

// "~" has to be resolved before the check, since the message names the full path. The source and
// declared size are valid, so the existing file is the one reason to refuse.
TEST_F(UploadTest, ExistingTargetIsRefusedWithTheExpandedPathAndLeftAlone) {
  fs::path existing = plant("a.txt", "old content");
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    StringSource source("new");
    auto r = form.run(manager(), id(), "~/a.txt", source, 3, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::TargetExists));
    EXPECT_EQ(r.error().message(), "远程文件已存在: " + existing.string() + "（如需覆盖请设置 overwrite=true）");
    EXPECT_EQ(test::readFile(existing), "old content");
  }
  EXPECT_EQ(namesIn(), (std::set<std::string>{"a.txt"}));
}

TEST_F(UploadTest, UploadsWriteTheWholeSourceToTheExpandedPath) {
  const int64_t size = 3 * 1024 * 1024 + 123;  // several pieces of every form, the last one short
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string name = std::string(form.name) + ".bin";
    PatternSource source(size);
    ASSERT_TRUE(form.run(manager(), id(), "~/" + name, source, size, false));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(test::readFile(at(name)) == PatternSource::content(size));
  }
}

TEST_F(UploadTest, ADeclaredSizeTheSourceFallsShortOfFailsAndLeavesNoFile) {
  struct Case {
    const char* form;
    int64_t declared;
    bool ok;
  };
  // A positive size is a promise that is checked at the end: 900 bytes against 1000 fail and the
  // file is removed. 0, and -1 for the plain form, mean that the size is unknown, so the same 900
  // bytes are accepted.
  const Case cases[] = {
      {"plain", 1000, false}, {"plain", 0, true},  {"plain", -1, true},
      {"tracked", 1000, false}, {"tracked", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.form) + " declared " + std::to_string(c.declared));
    StringSource source(std::string(900, 's'));
    auto r = std::string(c.form) == "plain" ? UploadStream(manager(), id(), "short.bin", source, c.declared, true)
                                            : UploadStreamTracked(manager(), id(), "short.bin", source, c.declared,
                                                                  true, {}, {});
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(fs::file_size(at("short.bin")), 900u);
      // Clears the way for the next case, so that a file found after a failed upload can only come
      // from that upload.
      fs::remove(at("short.bin"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "传输不完整: 期望 1000 字节，实际写入 900 字节");
      EXPECT_FALSE(present("short.bin"));
    }
  }
  EXPECT_TRUE(namesIn().empty());
}

TEST_F(UploadTest, ProgressComesPerPieceAndNotForAnEmptySource) {
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto record = [&](int64_t done, int64_t total) { calls.emplace_back(done, total); };
  StringSource empty("");
  // No data means no report, but the empty file still has to be created.
  ASSERT_TRUE(UploadStreamWithProgress(manager(), "t1", id(), "empty.txt", empty, 0, false, record));
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(present("empty.txt"));
  EXPECT_EQ(fs::file_size(at("empty.txt")), 0u);

  StringSource some(std::string(70000, 'p'));
  // 70000 bytes go out as 32768, 32768 and 4464, which gives the running totals 32768, 65536 and
  // 70000.
  ASSERT_TRUE(UploadStreamWithProgress(manager(), "t2", id(), "some.txt", some, 99, false, record));
  // The total is passed through as given, even when it is wrong.
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{32768, 99}, {65536, 99}, {70000, 99}}));
}

TEST_F(UploadTest, AReplacementKeepsTheOriginalUntilItIsComplete) {
  // Each form fails its own way after data went out; the file it was to replace stays whole.
  struct Case {
    const char* name;
    std::function<Result<void>(ssh::SSHManager&, const std::string&)> run;
    const char* message;
  };
  // The first source ends early, 2 MiB against a declared 3 MiB; the other two declare no size, so
  // the read error is what stops them. At least 1 MiB has been handed out by then, so an upload
  // writing straight into the target would already have destroyed it.
  const Case cases[] = {
      {"plain_short", [](auto& m, auto& id) {
         PatternSource s(2 << 20);
         return UploadStream(m, id, "doc.txt", s, 3 << 20, true);
       }, "传输不完整: 期望 3145728 字节，实际写入 2097152 字节"},
      {"progress_read_failure", [](auto& m, auto& id) {
         FailingSource s(1 << 20);
         return UploadStreamWithProgress(m, "t", id, "doc.txt", s, 0, true, {});
       }, "源读取失败"},
      {"tracked_read_failure", [](auto& m, auto& id) {
         FailingSource s(3 << 20);
         return UploadStreamTracked(m, id, "doc.txt", s, 0, true, {}, {});
       }, "源读取失败"},
  };
  fs::path doc = plant("doc.txt", "the original", fs::perms(0640));
  const ino_t inode = inodeOf(doc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run(manager(), id());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(test::readFile(doc), "the original");
    // The same inode shows that the original was neither replaced nor put back as a copy.
    EXPECT_EQ(inodeOf(doc), inode);
    EXPECT_EQ(namesIn(), (std::set<std::string>{"doc.txt"}));
  }

  // A complete one takes its place with its mode, leaving nothing beside it.
  StringSource source("the replacement");
  ASSERT_TRUE(UploadStreamTracked(manager(), id(), "~/doc.txt", source, 15, true, {}, {}));
  EXPECT_EQ(test::readFile(doc), "the replacement");
  EXPECT_EQ(test::fileMode(doc), 0640u);
  // A new inode shows that a separate file took over the name, which is why the mode 0640 had to
  // be carried over to it.
  EXPECT_NE(inodeOf(doc), inode);
  EXPECT_EQ(namesIn(), (std::set<std::string>{"doc.txt"}));
}

// Putting a new file under doc.txt would cut the tie to other-name.txt, which would keep the old
// content. A target with more than one link is therefore written in place, unlike the
// single-linked one above.
TEST_F(UploadTest, AHardLinkedTargetIsRewrittenInPlaceSoEveryLinkSeesIt) {
  fs::path doc = plant("doc.txt", "old");
  fs::create_hard_link(doc, at("other-name.txt"));
  StringSource source("new content");
  ASSERT_TRUE(UploadStream(manager(), id(), "doc.txt", source, 0, true));
  EXPECT_EQ(test::readFile(doc), "new content");
  EXPECT_EQ(test::readFile(at("other-name.txt")), "new content");
  EXPECT_EQ(namesIn(), (std::set<std::string>{"doc.txt", "other-name.txt"}));
}

TEST_F(UploadTest, ACancelAtTheLastPieceFailsAndLeavesNoNewFile) {
  // The odd 5 bytes make a short last piece, so the cancel arrives at the very end of the data.
  const int64_t size = 3 * 1024 * 1024 + 5;
  struct Case {
    const char* name;
    bool atLastRead;  // else once the last piece was written
    bool existing;
  };
  const Case cases[] = {
      {"last_read_new", true, false},
      {"last_read_existing", true, true},
      {"after_last_write_new", false, false},
      {"after_last_write_existing", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existing) plant("up.bin", "kept");
    std::stop_source stop;
    // The stop is requested either from the source's hook, while the last bytes are being read, or
    // from the progress callback below once the written count reaches the full size. Even in the
    // second case, with all data out, the upload has to count as cancelled and not put the file in
    // place.
    PatternSource source(size, c.atLastRead ? std::function<void()>([&] { stop.request_stop(); }) : nullptr);
    std::atomic<int64_t> reported = 0;
    auto progress = [&](int64_t written) {
      reported = written;
      if (!c.atLastRead && written == size) stop.request_stop();
    };
    // `existing` doubles as the overwrite flag, so the upload is not refused at the start.
    auto r = UploadStreamTracked(manager(), id(), "up.bin", source, size, c.existing, progress, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(isUploadCancelled(r.error())) << r.error().message();
    EXPECT_EQ(r.error().message(), "上传已取消");
    if (c.existing) {
      EXPECT_EQ(test::readFile(at("up.bin")), "kept");
      fs::remove(at("up.bin"));
    }
    EXPECT_TRUE(namesIn().empty());
  }
}

TEST_F(UploadTest, AFullDiskEndsATrackedUploadAtOnceAndLeavesNoFile) {
  // The mount point has to exist first. The file to be replaced is planted after the mount, so
  // that it lies on the small file system too.
  makeDir("small");
  test::ScopedMount mount("tmpfs", at("small"), "tmpfs", 0, mountOptions("2m"));
  ASSERT_TRUE(mount.ok()) << "mount tmpfs: " << mount.error();
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing" : "new");
    if (existing) plant("small/big.bin", "kept");
    // 1 GiB against 2 MiB of space. The source makes its bytes as they are read, so the size costs
    // nothing unless the upload goes on reading after the disk is full, and the check of given()
    // below catches that.
    const int64_t size = int64_t(1) << 30;
    PatternSource source(size);
    auto r = UploadStreamTracked(manager(), id(), "~/small/big.bin", source, size, existing, {}, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("写入失败: ")) << r.error().message();
    ASSERT_NE(r.error().cause(), nullptr);
    // Only what the write-behind window and the pieces in hand hold was read past the 2 MiB.
    EXPECT_LT(source.given(), int64_t(64) << 20);
    if (existing) {
      EXPECT_EQ(test::readFile(at("small/big.bin")), "kept");
      EXPECT_EQ(namesIn("small"), (std::set<std::string>{"big.bin"}));
      fs::remove(at("small/big.bin"));
    } else {
      EXPECT_TRUE(namesIn("small").empty());
    }
  }
}

TEST_F(UploadTest, ATrackedUploadLeavesNoThreadOrDescriptorBehind) {
  {
    StringSource warm("warm");  // the session's SFTP client and its threads come with the first
    ASSERT_TRUE(UploadStreamTracked(manager(), id(), "warm.txt", warm, 4, false, {}, {}));
  }
  // Counted after the warm-up, because what the session sets up once and keeps would otherwise
  // look like a leak.
  const int threads = test::threadCount();
  const int fds = test::descriptorCount();
  int calls = 0;
  PatternSource source(5 << 20);
  ASSERT_TRUE(UploadStreamTracked(manager(), id(), "counted.bin", source, 5 << 20, false, [&](int64_t) { ++calls; }, {}));
  // 5 MiB in five reports means one for each piece of 1 MiB.
  EXPECT_EQ(calls, 5);
  // The thread count is polled because a thread that is ending can still be counted for a moment;
  // the descriptors have to be back at once.
  EXPECT_TRUE(test::waitUntil([&] { return test::threadCount() == threads; })) << test::threadCount() << " vs " << threads;
  EXPECT_EQ(test::descriptorCount(), fds);
}

TEST_F(UploadTest, UnknownSessionsAreNamed) {
  StringSource s("x");
  auto plain = UploadStream(manager(), "ssh_nope", "x", s, 0, false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "会话不存在");
  auto from = Transfer(manager(), "ssh_nope", "x", id(), "y");
  ASSERT_FALSE(from);
  EXPECT_EQ(from.error().message(), "源会话不存在");
  // The source path "x" does not exist either, so this message shows that both sessions are looked
  // up before the source file is.
  auto to = Transfer(manager(), id(), "x", "ssh_nope", "y");
  ASSERT_FALSE(to);
  EXPECT_EQ(to.error().message(), "目标会话不存在");
}

TEST(ByteSources, ReadALocalFileAndAStringToTheirEnd) {
  test::TempDir dir;
  const std::string content = PatternSource::content(100000);
  std::ofstream(dir.path() / "f.bin", std::ios::binary) << content;
  auto fd = FdSource::open(dir.path() / "f.bin");
  ASSERT_TRUE(fd) << fd.error().message();
  StringSource str(content);
  // The casts give the list one element type, so the same loop can drive both sources through the
  // interface.
  for (ByteSource* source : {static_cast<ByteSource*>(fd->get()), static_cast<ByteSource*>(&str)}) {
    std::string got;
    std::vector<char> buf(4096);
    for (;;) {
      auto n = source->read(buf);
      ASSERT_TRUE(n);
      // Zero bytes is the normal end of a source and not an error; the 100000 bytes need many
      // reads of at most 4096 before it comes.
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == content);
  }
  auto missing = FdSource::open(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

// ---- host to host ----

class TransferTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    // A failed ASSERT in the base SetUp leaves just that function, so without this check the next
    // line could use an env_ that is null.
    if (HasFatalFailure()) return;
    auto other = env_->connectAnother();
    ASSERT_TRUE(other) << other.error().message();
    other_ = (*other)->ID;
  }
  std::string other_;
};

// The first report gives 0 and the size, the last the size twice, and the steps in between carry 0
// as their total, so a receiver has to remember the size from the first one.
TEST_F(TransferTest, ReportsStartStepsAndEndAndCopiesTheBytes) {
  const int64_t size = 1 << 20;
  plant("src.bin", PatternSource::content(size));
  std::vector<std::pair<int64_t, int64_t>> calls;
  ASSERT_TRUE(TransferWithProgress(manager(), {}, id(), "~/src.bin", other_, "~/dst.bin",
                                   [&](int64_t done, int64_t total) { calls.emplace_back(done, total); }));
  EXPECT_TRUE(test::readFile(at("dst.bin")) == PatternSource::content(size));
  // Has to end the test when it fails, because the unsigned size() - 2 below would wrap around
  // with fewer than two calls.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), std::make_pair(int64_t(0), size));
  EXPECT_EQ(calls.back(), std::make_pair(size, size));
  int64_t last = 0;
  // Skips the first and the last report. Each step is measured from the one before it, starting at
  // 0, and has to be at least kTransferReportEvery further on.
  for (size_t i = 1; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, 0) << i;
    EXPECT_GE(calls[i].first - last, kTransferReportEvery) << i;
    last = calls[i].first;
  }
  // At least 256 KiB apart in 1 MiB: four at most, however the reads fall, and some at all.
  EXPECT_LE(calls.size() - 2, 4u);
  EXPECT_GE(calls.size() - 2, 1u);
}

// Runs once with an existing destination and once with a new name: the first has to keep its
// content and the second must not appear. Not even the opening report may be sent.
TEST_F(TransferTest, ADirectoryIsRefusedBeforeTheDestinationIsTouched) {
  makeDir("folder");
  plant("dst.txt", "kept");
  for (const char* dest : {"dst.txt", "new.txt"}) {
    SCOPED_TRACE(dest);
    bool called = false;
    auto r = TransferWithProgress(manager(), {}, id(), "folder", other_, dest, [&](int64_t, int64_t) { called = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "暂不支持跨服务器目录传输");
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(test::readFile(at("dst.txt")), "kept");
  EXPECT_EQ(namesIn(), (std::set<std::string>{"folder", "dst.txt"}));
}

// Comparing paths is not enough here, since a link, a second hard link and another session all
// reach the same file under other names. hard.txt is the dangerous one: targets with several links
// are rewritten in place, so the copy would empty its own source.
TEST_F(TransferTest, ACopyOfAFileOntoItselfIsRefusedAndTheFileKept) {
  plant("same.txt", "precious");
  fs::create_symlink(at("same.txt"), at("alias.txt"));
  fs::create_hard_link(at("same.txt"), at("hard.txt"));  // two links: replaced in place
  struct Case {
    const char* name;
    bool sameSession;
    std::string dest;
  };
  const Case cases[] = {
      {"same_session_same_words", true, "~/same.txt"},
      {"same_session_relative", true, "same.txt"},
      {"through_a_link", true, "alias.txt"},
      {"another_hard_link", true, "hard.txt"},
      {"another_session_of_the_host", false, (home() / "same.txt").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Transfer(manager(), id(), "~/same.txt", c.sameSession ? id() : other_, c.dest);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidArgument));
    // The message names the expanded source path whichever way the destination was spelled.
    EXPECT_EQ(r.error().message(), "源文件与目标文件相同: " + at("same.txt").string());
    EXPECT_EQ(test::readFile(at("same.txt")), "precious");
  }
  EXPECT_EQ(namesIn(), (std::set<std::string>{"same.txt", "alias.txt", "hard.txt"}));
}

// The old file is far longer than the new one, 100000 bytes against 5, so a copy that did not drop
// the old content would leave a tail behind. The mode 0600 of the destination has to survive.
TEST_F(TransferTest, ACopyOntoAnExistingFileReplacesItsContent) {
  plant("src.txt", "short");
  plant("dst.txt", std::string(100000, 'o'), fs::perms(0600));
  ASSERT_TRUE(Transfer(manager(), id(), "src.txt", other_, "dst.txt"));
  EXPECT_EQ(test::readFile(at("dst.txt")), "short");
  EXPECT_EQ(test::fileMode(at("dst.txt")), 0600u);
  EXPECT_EQ(namesIn(), (std::set<std::string>{"src.txt", "dst.txt"}));
}

TEST_F(TransferTest, ACancelledCopyFailsAndLeavesAnExistingDestinationAlone) {
  const int64_t size = 8 << 20;
  plant("src.bin", PatternSource::content(size));
  plant("dst.bin", "kept");
  std::stop_source stop;
  auto r = TransferWithProgress(manager(), stop.get_token(), id(), "src.bin", other_, "dst.bin",
                                [&](int64_t done, int64_t) {
                                  // The opening report has 0 done and does not trigger this. The
                                  // stop comes with the first report of 1 MiB or more out of 8, so
                                  // the copy is cancelled midway with data already sent.
                                  if (done >= (1 << 20)) stop.request_stop();
                                });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("传输数据失败: ")) << r.error().message();
  EXPECT_EQ(test::readFile(at("dst.bin")), "kept");
  EXPECT_EQ(namesIn(), (std::set<std::string>{"src.bin", "dst.bin"}));
}

}  // namespace
}  // namespace keldaro::files
