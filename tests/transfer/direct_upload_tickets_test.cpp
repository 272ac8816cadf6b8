/*
 * Covers the way a locally picked file becomes an upload: its path is validated, a ticket stands
 * for it under a random id, and the file is opened later from the validated record. Validation and
 * opening are separate steps, so the tests change the file between them and expect the open to
 * notice. Ticket tests run on a manual clock, which makes expiry exact without waiting. Real
 * files, links and pipes in a temporary directory serve as input.
 */
#include "transfer/direct_upload_tickets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transfer/manual_clock.h"

namespace keldaro::transfer {
namespace {

namespace fs = std::filesystem;

// Each row is stopped by a different input, and its message tells which check answered. The link
// points to a regular file, so a check that followed links would accept it; the relative path is
// refused for its form before the file system could report it missing.
TEST(ValidateLocalSource, RefusesWhatCannotBeUploadedInTheDocumentedOrder) {
  test::TempDir dir;
  const auto file = dir.write("a.txt", "hello");
  fs::create_symlink(file, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    // A std::string, because the "nul" row holds a zero byte in the middle: the explicit length 8
    // keeps the "b" after it, where a plain C string would end at "/tmp/a".
    std::string path;
    std::string message;
    ErrorKind kind;
  } const cases[] = {
      {"empty", "", "无效的本地路径", ErrorKind::InvalidArgument},
      {"nul", std::string("/tmp/a\0b", 8), "无效的本地路径", ErrorKind::InvalidArgument},
      {"relative", "a.txt", "本地路径必须是绝对路径", ErrorKind::InvalidArgument},
      {"missing", (dir.path() / "gone").string(), "lstat " + (dir.path() / "gone").string() + ": No such file or directory",
       ErrorKind::NotFound},
      {"link", (dir.path() / "link").string(), "不支持通过符号链接上传", ErrorKind::InvalidArgument},
      {"folder", dir.path().string(), "只能上传普通文件", ErrorKind::InvalidArgument},
      {"pipe", (dir.path() / "pipe").string(), "只能上传普通文件", ErrorKind::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateLocalSource(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().is(c.kind));
  }
}

TEST(ValidateLocalSource, CleansThePathAndReadsTheSize) {
  test::TempDir dir;
  dir.write("sub/a.txt", "hello");
  auto r = validateLocalSource((dir.path() / "sub" / "." / ".." / "sub//a.txt").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, (dir.path() / "sub" / "a.txt").string());
  EXPECT_EQ(r->size, 5);
}

// The file is checked again through the opened descriptor: whatever replaced it between the
// check and the open is refused, never read.
TEST(OpenLocalSource, RefusesAFileSwappedAfterItWasValidated) {
  test::TempDir dir;
  const auto other = dir.write("other.txt", "secret");
  struct Case {
    std::string name;
    // Runs between validation and open. An ASSERT inside a swap leaves only that lambda, not the
    // test.
    std::function<void(const fs::path&)> swap;
    std::string message;
  } const cases[] = {
      {"link", [&](const fs::path& p) { fs::remove(p); fs::create_symlink(other, p); }, "不支持通过符号链接上传"},
      {"pipe", [](const fs::path& p) { fs::remove(p); ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "只能上传普通文件"},
      // Made before the picked file goes, so it cannot reuse its inode.
      {"another_file",
       [&](const fs::path& p) {
         fs::copy_file(other, p.string() + ".new");
         fs::rename(p.string() + ".new", p);
       },
       "文件已被替换"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file for each row, so one row's swap cannot affect the next.
    const auto picked = dir.write(c.name + ".txt", "picked");
    auto source = validateLocalSource(picked.string());
    ASSERT_TRUE(source);
    c.swap(picked);
    // Has to return even for the pipe, which has no writer: an ordinary blocking open for reading
    // would wait there for ever.
    auto opened = openLocalSource(*source);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.message);
    EXPECT_TRUE(opened.error().is(ErrorKind::InvalidArgument));
  }
}

TEST(OpenLocalSource, OpensTheValidatedFileWithItsCurrentSize) {
  test::TempDir dir;
  const auto picked = dir.write("a.txt", "abc");
  auto source = validateLocalSource(picked.string());
  ASSERT_TRUE(source);
  dir.write("a.txt", "abcdef");  // same file, grown
  auto opened = openLocalSource(*source);
  ASSERT_TRUE(opened) << opened.error().message();
  // The open writes the size it finds back into the source passed to it: 3 at validation, 6 now.
  EXPECT_EQ(source->size, 6);
  // Larger than the file, so bytes beyond the expected six would show up in the comparison.
  std::string read(16, '\0');
  auto n = (*opened)->read(read);
  ASSERT_TRUE(n);
  EXPECT_EQ(read.substr(0, *n), "abcdef");

  // The earlier descriptor is still held, but the second open goes by path and finds nothing.
  fs::remove(picked);
  auto gone = openLocalSource(*source);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::NotFound));
}

// A hundred ids must all be well formed and distinct; the set drops duplicates, so its size shows
// a repeat. The fixed rows cover the edges of the format: upper case, 31 and 33 characters, a
// letter past f, and nothing at all.
TEST(TicketIds, AreThirtyTwoLowerHexFromTheRandomSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = newDirectUploadTicketID();
    EXPECT_TRUE(isValidDirectUploadTicketID(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  struct Case {
    std::string id;
    bool valid;
  } const cases[] = {
      {"0123456789abcdef0123456789abcdef", true},  {"0123456789ABCDEF0123456789abcdef", false},
      {"0123456789abcdef0123456789abcde", false},  {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdef0123456789abcdeg", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidDirectUploadTicketID(c.id), c.valid) << c.id;
}

// The clock is declared before the tickets because they hold a function that points back into it;
// members are destroyed in reverse order, so the clock outlives its user.
class Tickets : public ::testing::Test {
 protected:
  // File number i holds i bytes, so a size identifies its file and f0.bin covers the empty one.
  std::vector<std::string> files(int n) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) paths.push_back(dir_.write("f" + std::to_string(i) + ".bin", std::string(i, 'x')).string());
    return paths;
  }

  test::TempDir dir_;
  test::ManualClock clock_;
  DirectUploadTickets tickets_{clock_.clock()};
};

TEST_F(Tickets, StoreListsOneTicketPerPathAndLoadFindsIt) {
  auto stored = tickets_.store(files(3));
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& listed = (*stored)[i];
    EXPECT_EQ(listed.name, "f" + std::to_string(i) + ".bin");
    EXPECT_EQ(listed.size, i);
    auto ticket = tickets_.load(listed.fileId);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->path, (dir_.path() / listed.name).string());
    EXPECT_EQ(ticket->name, listed.name);
  }
}

// Fifty is the last accepted count. The list of 51 is refused as a whole: no ticket is left from
// its first fifty.
TEST_F(Tickets, StoreRefusesNoFilesAndMoreThanFifty) {
  EXPECT_EQ(tickets_.store({}).error().message(), "未选择文件");
  EXPECT_EQ(tickets_.store(files(51)).error().message(), "单次选择的文件过多");
  EXPECT_EQ(tickets_.size(), 0u);
  auto fifty = tickets_.store(files(50));
  ASSERT_TRUE(fifty);
  EXPECT_EQ(fifty->size(), 50u);
}

// The order is f0, missing, f1. Only f0 has its ticket when the error comes back; f1 is not
// reached, and f0 is not rolled back.
TEST_F(Tickets, AFailingPathEndsTheStoreAndKeepsTheEarlierTickets) {
  auto paths = files(2);
  paths.insert(paths.begin() + 1, (dir_.path() / "missing").string());
  auto stored = tickets_.store(paths);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is(ErrorKind::NotFound));
  EXPECT_EQ(tickets_.size(), 1u);
}

// The limit is inclusive: at 600 s the ticket still loads, at 601 s it does not. The successful
// load at 600 s also shows that a lookup does not renew the ticket.
TEST_F(Tickets, ATicketExpiresSixHundredSecondsAfterThePickAndIsRemovedWhenLookedUp) {
  auto stored = tickets_.store(files(1));
  ASSERT_TRUE(stored);
  const std::string id = (*stored)[0].fileId;
  clock_.advance(std::chrono::seconds(600));
  EXPECT_TRUE(tickets_.load(id));
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(tickets_.size(), 1u);  // noticed only on a lookup
  EXPECT_FALSE(tickets_.load(id));
  EXPECT_EQ(tickets_.size(), 0u);
}

}  // namespace
}  // namespace keldaro::transfer
